/*
 * Builds, inspects and edits DNS messages in their decoded form. Replies start from NewReply,
 * which copies what must match the query, and the address and rcode variants add to it. EDNS data
 * lives in an OPT record among the additional records: EnsureOpt finds or creates it, and the
 * client subnet functions edit its options through ClientSubnet, which converts to and from the
 * option's bytes. Functions that walk all records have to skip OPT themselves where its reused TTL
 * and class fields would mislead them.
 */
#include "tarvex/dns/message/message.h"

#include <algorithm>
#include <array>

#include "tarvex/common/binary.h"

namespace tarvex::dns::message {
namespace {

// Joins several lambdas into one callable, so that std::visit picks the one matching the
// alternative held.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

std::vector<IPAddr> Hints(const SvcParam* p, size_t width) {
  std::vector<IPAddr> out;
  // A value that is not a whole number of addresses yields none at all: with width 4, 8 bytes give
  // two addresses and 6 bytes give an empty list.
  if (p == nullptr || p->value.empty() || p->value.size() % width != 0) return out;
  for (size_t i = 0; i < p->value.size(); i += width) {
    out.push_back(IPAddr::FromBytes(p->value.data() + i, width));
  }
  return out;
}

// Visits OPT records too, so a callback that touches TTLs must filter them out.
template <class Fn>
void ForEachRecord(Message& msg, Fn fn) {
  for (auto* section : {&msg.answers, &msg.authorities, &msg.additionals}) {
    for (auto& rr : *section) fn(rr);
  }
}

template <class Fn>
void ForEachRecord(const Message& msg, Fn fn) {
  for (const auto* section : {&msg.answers, &msg.authorities, &msg.additionals}) {
    for (const auto& rr : *section) fn(rr);
  }
}

}  // namespace

std::string Question::ToString() const {
  return name + "\t" + ClassToString(dns_class) + "\t" + TypeToString(type);
}

EdnsOption ClientSubnet::ToOption() const {
  EdnsOption option;
  option.code = kEdnsClientSubnet;
  // Without a valid prefix the option gets family 0, a form that FromOption refuses.
  if (!source.IsValid()) {
    option.data = {0, 0, 0, 0};
    return option;
  }
  // Masked clears the host bits, which FromOption would otherwise reject in the last byte.
  IPAddr addr = source.Masked().Addr();
  int bits = source.Bits();
  // Rounds up to whole bytes: /23 needs 3, /24 also 3, and /0 none.
  size_t nbytes = static_cast<size_t>(bits + 7) / 8;
  option.data = {0, static_cast<uint8_t>(addr.Is4() ? 1 : 2), static_cast<uint8_t>(bits),
                 scope_prefix};
  option.data.insert(option.data.end(), addr.data(), addr.data() + nbytes);
  return option;
}

// Strict reading: each length and range is checked before the bytes it covers are used, and a
// malformed option gives an error, never a partial result.
Result<ClientSubnet> ClientSubnet::FromOption(const EdnsOption& option) {
  if (option.code != kEdnsClientSubnet) return Error::New("dns: not a client subnet option");
  const auto& d = option.data;
  if (d.size() < 4) return Error::New("dns: bad client subnet option");
  uint16_t family = common::LoadBig16(d.data());
  size_t width;
  if (family == 1) {
    width = 4;
  } else if (family == 2) {
    width = 16;
  } else {
    return Error::New("dns: bad client subnet option");
  }
  uint8_t source = d[2];
  uint8_t scope = d[3];
  // Limits both lengths to 32 bits for IPv4 and 128 for IPv6. This also caps nbytes at 16, the
  // size of the array below.
  if (source > width * 8 || scope > width * 8) {
    return Error::New("dns: bad client subnet option");
  }
  size_t nbytes = (source + 7u) / 8;
  if (d.size() - 4 != nbytes) return Error::New("dns: bad client subnet option");
  std::array<uint8_t, 16> bytes{};
  std::copy(d.begin() + 4, d.end(), bytes.begin());
  // Bits beyond the prefix must be zero. For /23 the mask is 0xFF >> 7 = 1, so a third byte of 3
  // fails and 2 passes. A source that is no multiple of 8 is at least 1, so nbytes - 1 cannot
  // underflow.
  if (source % 8 != 0 && (bytes[nbytes - 1] & (0xFF >> (source % 8))) != 0) {
    return Error::New("dns: bad client subnet option");
  }
  ClientSubnet ecs;
  // The address was sent shortened; the zero-filled array supplies the missing bytes.
  ecs.source = IPPrefix(IPAddr::FromBytes(bytes.data(), width), source);
  ecs.scope_prefix = scope;
  return ecs;
}

// Returns the first match, as a pointer into options that changing the vector may invalidate.
const EdnsOption* OPT::Find(uint16_t code) const {
  for (const auto& o : options) {
    if (o.code == code) return &o;
  }
  return nullptr;
}

size_t OPT::Remove(uint16_t code) {
  return std::erase_if(options, [code](const EdnsOption& o) { return o.code == code; });
}

const SvcParam* SVCB::Find(uint16_t key) const {
  for (const auto& p : params) {
    if (p.key == key) return &p;
  }
  return nullptr;
}

// Keeps the mandatory list consistent with the parameters: a removed key is also struck from it.
// Returns whether the parameter was present.
bool SVCB::RemoveParam(uint16_t key) {
  size_t removed = std::erase_if(params, [key](const SvcParam& p) { return p.key == key; });
  if (removed == 0 || key == kSvcMandatory) return removed != 0;
  for (auto it = params.begin(); it != params.end(); ++it) {
    // The list is made of two-byte keys; one of odd length cannot be split and is left as it is.
    if (it->key != kSvcMandatory || it->value.size() % 2 != 0) continue;
    std::vector<uint8_t> kept;
    for (size_t i = 0; i < it->value.size(); i += 2) {
      uint16_t listed = common::LoadBig16(it->value.data() + i);
      if (listed != key) kept.insert(kept.end(), {it->value[i], it->value[i + 1]});
    }
    if (kept.empty()) {
      // An empty mandatory list is dropped altogether. The erase invalidates the iterator, which
      // is why the loop has to end right after it.
      params.erase(it);
    } else {
      it->value = std::move(kept);
    }
    break;
  }
  return true;
}

std::vector<IPAddr> SVCB::IPv4Hint() const { return Hints(Find(kSvcIPv4Hint), 4); }
std::vector<IPAddr> SVCB::IPv6Hint() const { return Hints(Find(kSvcIPv6Hint), 16); }

uint16_t RdataType(const Rdata& data) {
  return std::visit(Overloaded{
                        [](const RawRdata& d) { return d.type; },
                        [](const A&) { return kTypeA; },
                        [](const AAAA&) { return kTypeAAAA; },
                        [](const CNAME&) { return kTypeCNAME; },
                        [](const NS&) { return kTypeNS; },
                        [](const PTR&) { return kTypePTR; },
                        [](const MX&) { return kTypeMX; },
                        [](const TXT&) { return kTypeTXT; },
                        [](const SOA&) { return kTypeSOA; },
                        [](const SRV&) { return kTypeSRV; },
                        [](const OPT&) { return kTypeOPT; },
                        [](const SVCB&) { return kTypeSVCB; },
                        [](const HTTPS&) { return kTypeHTTPS; },
                    },
                    data);
}

const ResourceRecord* Message::Opt() const {
  for (const auto& rr : additionals) {
    if (std::holds_alternative<OPT>(rr.data)) return &rr;
  }
  return nullptr;
}

ResourceRecord* Message::Opt() {
  // Reuses the const search; casting const away is valid because this object is not const.
  return const_cast<ResourceRecord*>(static_cast<const Message*>(this)->Opt());
}

Message NewQuery(uint16_t id, std::string_view name, uint16_t type, uint16_t dns_class) {
  Message m;
  m.id = id;
  m.rd = true;
  // Fqdn gives the name its final dot, so "example.com" is stored as "example.com.".
  m.questions.push_back(Question{Fqdn(name), type, dns_class});
  return m;
}

// Copies the id and question so that the client can match the reply, along with the opcode and the
// rd and cd flags. Records and EDNS data of the query are not carried over.
Message NewReply(const Message& query) {
  Message m;
  m.id = query.id;
  m.qr = true;
  m.opcode = query.opcode;
  m.rd = query.rd;
  m.cd = query.cd;
  m.ra = true;
  m.questions = query.questions;
  return m;
}

Message AddressReply(const Message& query, std::span<const IPAddr> addresses, uint32_t ttl) {
  Message m = NewReply(query);
  if (m.questions.empty()) return m;
  const std::string& name = m.questions.front().name;
  for (const auto& addr : addresses) {
    // Turns an IPv4-mapped IPv6 address into plain IPv4, so it is answered with an A record. An
    // invalid address matches neither branch and is skipped.
    IPAddr ip = addr.Unmap();
    if (ip.Is4()) {
      m.answers.push_back(ResourceRecord{name, kClassIN, ttl, A{ip}});
    } else if (ip.Is6()) {
      m.answers.push_back(ResourceRecord{name, kClassIN, ttl, AAAA{ip}});
    }
  }
  return m;
}

Message RcodeReply(const Message& query, uint16_t rcode) {
  Message m = NewReply(query);
  m.rcode = rcode;
  // The header has four bits for the code, so a value such as 16 needs an OPT record to carry its
  // upper bits.
  if (rcode > 0xF) EnsureOpt(m);
  return m;
}

const Question* FirstQuestion(const Message& msg) {
  return msg.questions.empty() ? nullptr : &msg.questions.front();
}

std::string QueryDomain(const Message& msg) {
  const Question* q = FirstQuestion(msg);
  return q == nullptr ? std::string() : TrimFinalDot(q->name);
}

void SetTTL(Message& msg, uint32_t ttl) {
  ForEachRecord(msg, [ttl](ResourceRecord& rr) {
    // In an OPT record this field holds EDNS flags, such as DO, and the upper rcode bits, not a
    // lifetime.
    if (!std::holds_alternative<OPT>(rr.data)) rr.ttl = ttl;
  });
}

uint32_t MinimumTTL(const Message& msg) {
  // Zero stands for "none found yet", which works because zero TTLs are skipped: 300, 0 and 120
  // give 120. A result of 0 means no record counted.
  uint32_t min = 0;
  ForEachRecord(msg, [&min](const ResourceRecord& rr) {
    if (std::holds_alternative<OPT>(rr.data) || rr.ttl == 0) return;
    if (min == 0 || rr.ttl < min) min = rr.ttl;
  });
  return min;
}

// Takes addresses in record order whatever the owner name; other types, such as CNAME, are passed
// over.
std::vector<IPAddr> AnswerAddresses(const Message& msg) {
  std::vector<IPAddr> out;
  for (const auto& rr : msg.answers) {
    if (const auto* a = std::get_if<A>(&rr.data)) {
      out.push_back(a->addr);
    } else if (const auto* aaaa = std::get_if<AAAA>(&rr.data)) {
      out.push_back(aaaa->addr);
    }
  }
  return out;
}

// A successful reply without address records gives an empty list, not an error.
Result<std::vector<IPAddr>> ResponseAddresses(const Message& msg) {
  if (msg.rcode != kRcodeSuccess) return RcodeError(msg.rcode);
  return AnswerAddresses(msg);
}

// An existing OPT record is returned unchanged, so udp_size matters only for a new one, where it
// goes into the class field. The reference holds only until additionals changes.
ResourceRecord& EnsureOpt(Message& msg, uint16_t udp_size) {
  if (ResourceRecord* opt = msg.Opt()) return *opt;
  msg.additionals.push_back(ResourceRecord{".", udp_size, 0, OPT{}});
  return msg.additionals.back();
}

// Gives nothing in three cases: no OPT record, no such option, or a malformed one.
// HasClientSubnetOption tells the last case apart.
std::optional<ClientSubnet> GetClientSubnet(const Message& msg) {
  const ResourceRecord* rr = msg.Opt();
  if (rr == nullptr) return std::nullopt;
  const EdnsOption* option = std::get<OPT>(rr->data).Find(kEdnsClientSubnet);
  if (option == nullptr) return std::nullopt;
  auto ecs = ClientSubnet::FromOption(*option);
  if (!ecs.ok()) return std::nullopt;
  return *ecs;
}

bool HasClientSubnetOption(const Message& msg) {
  const ResourceRecord* rr = msg.Opt();
  return rr != nullptr && std::get<OPT>(rr->data).Find(kEdnsClientSubnet) != nullptr;
}

Status SetClientSubnet(Message& msg, const IPPrefix& prefix) {
  // Checked before EnsureOpt, so a refused call leaves the message without a new OPT record.
  if (!prefix.IsValid()) return Error::New("dns: invalid client subnet prefix");
  ClientSubnet ecs;
  ecs.source = prefix.Masked();
  EdnsOption option = ecs.ToOption();
  auto& opt = std::get<OPT>(EnsureOpt(msg).data);
  // The first existing option is overwritten where it stands, which preserves the order of the
  // others.
  auto first = std::find_if(opt.options.begin(), opt.options.end(),
                            [](const EdnsOption& o) { return o.code == kEdnsClientSubnet; });
  if (first == opt.options.end()) {
    opt.options.push_back(std::move(option));
    return Ok();
  }
  *first = std::move(option);
  // Only one client subnet option may remain.
  size_t keep = static_cast<size_t>(first - opt.options.begin());
  // Runs backwards, so an erase shifts only entries already visited. With four options and the
  // first match at 1, it looks at 3 and then 2.
  for (size_t i = opt.options.size(); i-- > keep + 1;) {
    if (opt.options[i].code == kEdnsClientSubnet) {
      opt.options.erase(opt.options.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  return Ok();
}

void RemoveHttpsHints(Message& msg, bool ipv4, bool ipv6) {
  ForEachRecord(msg, [ipv4, ipv6](ResourceRecord& rr) {
    // Matches only the HTTPS alternative, so SVCB records keep their hints.
    auto* https = std::get_if<HTTPS>(&rr.data);
    if (https == nullptr) return;
    if (ipv4) https->RemoveParam(kSvcIPv4Hint);
    if (ipv6) https->RemoveParam(kSvcIPv6Hint);
  });
}

}  // namespace tarvex::dns::message
