#pragma once

// DNS messages (RFC 1035) as plain values, and their wire codec.
//
// `Unpack` reads a message from bytes and `Pack` writes one; both are pure functions over
// bytes, safe to call from any thread. Names are text in the form described in name.h (always
// with a final dot when read). Record data of the types listed in `Rdata` is typed; data of any
// other type is kept byte for byte (`RawRdata`), so unknown records pass through unchanged.
//
// Reading is defensive: every length is checked against the bytes at hand, compression
// pointers must point strictly backwards (before the start of the name part that holds them),
// at most 127 of them are followed per name, names are limited to 255 bytes, and the number of
// entries reserved for a section never exceeds what the remaining bytes could hold. Any
// violation fails with a "dns: ..." error; hostile input never crashes.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tarvex/common/error.h"
#include "tarvex/common/netip.h"
#include "tarvex/dns/message/name.h"
#include "tarvex/dns/message/types.h"

namespace tarvex::dns::message {

// The UDP payload size announced by an OPT record that this package adds to a message
// (DNS flag day 2020). A reader of UDP answers to such a query must accept datagrams this large.
inline constexpr uint16_t kDefaultEdnsUdpSize = 1232;

struct Question {
  std::string name;  // fully qualified, e.g. "example.com."
  uint16_t type = 0;
  uint16_t dns_class = kClassIN;

  // "example.com.\tIN\tA": name, class mnemonic and type mnemonic separated by tabs.
  std::string ToString() const;

  friend bool operator==(const Question&, const Question&) = default;
};

// Record data.

struct A {
  IPAddr addr;  // IPv4 (an IPv4-mapped IPv6 address is written as its IPv4 address)
  friend bool operator==(const A&, const A&) = default;
};

struct AAAA {
  IPAddr addr;  // IPv6
  friend bool operator==(const AAAA&, const AAAA&) = default;
};

struct CNAME {
  std::string target;
  friend bool operator==(const CNAME&, const CNAME&) = default;
};

struct NS {
  std::string host;
  friend bool operator==(const NS&, const NS&) = default;
};

struct PTR {
  std::string target;
  friend bool operator==(const PTR&, const PTR&) = default;
};

struct MX {
  uint16_t preference = 0;
  std::string exchange;
  friend bool operator==(const MX&, const MX&) = default;
};

struct TXT {
  std::vector<std::string> strings;  // raw bytes of each character-string (at most 255 each)
  friend bool operator==(const TXT&, const TXT&) = default;
};

struct SOA {
  std::string mname;
  std::string rname;
  uint32_t serial = 0;
  uint32_t refresh = 0;
  uint32_t retry = 0;
  uint32_t expire = 0;
  uint32_t minimum = 0;
  friend bool operator==(const SOA&, const SOA&) = default;
};

struct SRV {
  uint16_t priority = 0;
  uint16_t weight = 0;
  uint16_t port = 0;
  std::string target;
  friend bool operator==(const SRV&, const SRV&) = default;
};

// One EDNS0 option: code and raw data.
struct EdnsOption {
  uint16_t code = 0;
  std::vector<uint8_t> data;
  friend bool operator==(const EdnsOption&, const EdnsOption&) = default;
};

// The EDNS0 client subnet option (RFC 7871).
struct ClientSubnet {
  IPPrefix source;           // the address and SOURCE PREFIX-LENGTH
  uint8_t scope_prefix = 0;  // SCOPE PREFIX-LENGTH (0 in queries)

  // The option's wire form: family 1 or 2, the address cut to the prefix's whole bytes with
  // the host bits cleared.
  EdnsOption ToOption() const;
  // Reads an option of code 8. Fails unless the family is 1 or 2, the prefix lengths fit the
  // family and the address has exactly the bytes the source prefix needs with no bit set past
  // it (RFC 7871 section 6).
  static Result<ClientSubnet> FromOption(const EdnsOption& option);

  friend bool operator==(const ClientSubnet&, const ClientSubnet&) = default;
};

// The data of an OPT pseudo-record. The record itself carries the rest of the EDNS0 header:
// its class is the requester's UDP payload size and its TTL holds the EDNS version (bits 16-23)
// and the flags (DO is 0x8000). The TTL's upper eight bits belong to the response code: Unpack
// moves them into `Message::rcode` (leaving them 0 in the record) and Pack fills them from it.
struct OPT {
  std::vector<EdnsOption> options;

  const EdnsOption* Find(uint16_t code) const;
  // Removes every option with that code; returns how many were removed.
  size_t Remove(uint16_t code);

  friend bool operator==(const OPT&, const OPT&) = default;
};

// One SvcParam of an SVCB or HTTPS record: key and raw value.
struct SvcParam {
  uint16_t key = 0;
  std::vector<uint8_t> value;
  friend bool operator==(const SvcParam&, const SvcParam&) = default;
};

// SVCB data (RFC 9460); `HTTPS` has the same layout. Parameters keep the order they came in.
struct SVCB {
  uint16_t priority = 0;
  std::string target;  // "." for the owner name itself
  std::vector<SvcParam> params;

  const SvcParam* Find(uint16_t key) const;
  // Removes the parameter `key` and drops the key from a "mandatory" list (removing that list
  // when it becomes empty), so the record stays well formed. Returns whether it was present.
  bool RemoveParam(uint16_t key);
  // The addresses of ipv4hint and ipv6hint; empty when absent or malformed.
  std::vector<IPAddr> IPv4Hint() const;
  std::vector<IPAddr> IPv6Hint() const;

  friend bool operator==(const SVCB&, const SVCB&) = default;
};

struct HTTPS : SVCB {
  friend bool operator==(const HTTPS&, const HTTPS&) = default;
};

// Data of any other type, kept as it came. Also used for records of any type whose data is
// empty (such as those of dynamic updates).
struct RawRdata {
  uint16_t type = 0;
  std::vector<uint8_t> data;
  friend bool operator==(const RawRdata&, const RawRdata&) = default;
};

using Rdata = std::variant<RawRdata, A, AAAA, CNAME, NS, PTR, MX, TXT, SOA, SRV, OPT, SVCB, HTTPS>;

// The record type that record data stands for.
uint16_t RdataType(const Rdata& data);

struct ResourceRecord {
  std::string name;  // owner name, fully qualified
  uint16_t dns_class = kClassIN;
  uint32_t ttl = 0;
  Rdata data;

  // The record type, taken from the data.
  uint16_t Type() const { return RdataType(data); }

  friend bool operator==(const ResourceRecord&, const ResourceRecord&) = default;
};

struct Message {
  uint16_t id = 0;
  bool qr = false;  // response
  uint8_t opcode = kOpcodeQuery;
  bool aa = false;  // authoritative answer
  bool tc = false;  // truncated
  bool rd = false;  // recursion desired
  bool ra = false;  // recursion available
  bool z = false;   // the reserved bit, kept as it came
  bool ad = false;  // authentic data
  bool cd = false;  // checking disabled
  // The full 12-bit response code. Unpack joins the header's four bits with the upper eight
  // bits kept in the OPT record's TTL; Pack splits it again. A code above 15 needs an OPT
  // record.
  uint16_t rcode = kRcodeSuccess;

  std::vector<Question> questions;
  std::vector<ResourceRecord> answers;
  std::vector<ResourceRecord> authorities;
  std::vector<ResourceRecord> additionals;

  // The OPT record of the additional section, or null.
  const ResourceRecord* Opt() const;
  ResourceRecord* Opt();

  friend bool operator==(const Message&, const Message&) = default;
};

// Reads a whole message. Bytes after the last record are ignored. When the TC bit is set and
// the bytes end exactly between two records, the records read so far make the message (a
// truncated answer). More than one OPT record in the additional section is refused.
Result<Message> Unpack(std::span<const uint8_t> bytes);

// Writes the message with name compression (owner names, questions and the names inside NS,
// CNAME, PTR, MX and SOA data; SRV and SVCB targets are written in full). Fails on names that
// do not convert, an A record without an IPv4 address or an AAAA record without an IPv6
// address, strings, options or data over their length limits, a code above 15 without an OPT
// record, and messages over 65535 bytes.
Result<std::vector<uint8_t>> Pack(const Message& msg);

// Building messages.

// A query for one question, with the caller's id and RD set. The name is
// made fully qualified.
Message NewQuery(uint16_t id, std::string_view name, uint16_t type, uint16_t dns_class = kClassIN);

// The header of a reply to `query`: the same id, opcode, RD and CD and the same questions,
// with QR and RA set, response code success and no records.
Message NewReply(const Message& query);

// A reply to `query` whose answer section holds one record per address, named after the first
// question: A for an IPv4 address (an IPv4-mapped address counts as IPv4), AAAA for an IPv6
// address, each with `ttl`, class IN, in the given order. Without a question the reply has no
// records.
Message AddressReply(const Message& query, std::span<const IPAddr> addresses, uint32_t ttl);

// A reply to `query` with the given response code and no records (FORMERR, SERVFAIL, NXDOMAIN,
// REFUSED...). A code above 15 gets an OPT record to carry it.
Message RcodeReply(const Message& query, uint16_t rcode);

// Reading and changing messages.

// The first question, or null.
const Question* FirstQuestion(const Message& msg);
// The first question's name without its final dot, or "" without a question.
std::string QueryDomain(const Message& msg);

// Sets the TTL of every record of the answer, authority and additional sections, OPT records
// excepted (their TTL field holds EDNS flags).
void SetTTL(Message& msg, uint32_t ttl);
// The smallest non-zero TTL of those records (OPT excepted), or 0 when none has one.
uint32_t MinimumTTL(const Message& msg);

// The addresses of the A and AAAA records of the answer section, in order.
std::vector<IPAddr> AnswerAddresses(const Message& msg);
// The same, but a response code other than success fails with RcodeError of that code.
Result<std::vector<IPAddr>> ResponseAddresses(const Message& msg);

// The OPT record of the message, added (owner ".", class `udp_size`, TTL 0, no options) when
// the message has none.
ResourceRecord& EnsureOpt(Message& msg, uint16_t udp_size = kDefaultEdnsUdpSize);

// The client subnet option the message carries, or none (also when the option is malformed).
std::optional<ClientSubnet> GetClientSubnet(const Message& msg);
// Whether the message carries a client subnet option at all, well formed or not.
bool HasClientSubnetOption(const Message& msg);
// Puts the client subnet `prefix` (scope 0) into the message: an existing client subnet option
// is replaced in place (others with the same code are removed); otherwise the option is
// appended to the OPT record, which EnsureOpt adds when missing. Fails on an invalid prefix.
Status SetClientSubnet(Message& msg, const IPPrefix& prefix);

// Removes the ipv4hint (when `ipv4` is set) and the ipv6hint (when `ipv6` is set) from every
// HTTPS record of the message.
void RemoveHttpsHints(Message& msg, bool ipv4, bool ipv6);

}  // namespace tarvex::dns::message
