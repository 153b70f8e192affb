// Pack and Unpack: the wire form of messages (RFC 1035 section 4, EDNS0 of RFC 6891).

#include <algorithm>
#include <string>
#include <unordered_map>

#include "tarvex/common/binary.h"
#include "tarvex/dns/message/internal/wire_name.h"
#include "tarvex/dns/message/message.h"

namespace tarvex::dns::message {
namespace {

// Six 16-bit fields: id, flags and the four section counts.
constexpr size_t kHeaderSize = 12;
// The smallest question (root name, type, class) and the smallest record (root name, type,
// class, TTL, data length).
constexpr size_t kMinQuestionSize = 5;
constexpr size_t kMinRecordSize = 11;
// A name has at most 127 labels, so a decoder that needs more jumps is being led around.
constexpr int kMaxPointers = 127;
constexpr size_t kMaxMessageSize = 65535;
// A compression pointer has 14 bits for its offset, so nothing past byte 16383 can be pointed at.
constexpr size_t kMaxPointerTarget = 0x3FFF;

Error TooShort() { return Error::New("dns: message too short"); }

// A cursor over the whole message. Names may point anywhere before themselves, so every
// reader keeps the whole message at hand; `end` bounds the fixed fields of one record's data.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> msg) : msg_(msg) {}

  size_t offset() const { return off_; }
  size_t size() const { return msg_.size(); }
  size_t remaining() const { return msg_.size() - off_; }
  // The first test matters because a name may carry the cursor past `end`: with off_ 40 and end
  // 38, the unsigned difference would wrap to a huge number and pass.
  bool Has(size_t n, size_t end) const { return off_ <= end && end - off_ >= n; }
  bool Has(size_t n) const { return Has(n, msg_.size()); }

  // Callers check Has() first.
  uint8_t U8() { return msg_[off_++]; }
  uint16_t U16() {
    uint16_t v = common::LoadBig16(msg_.data() + off_);
    off_ += 2;
    return v;
  }
  uint32_t U32() {
    uint32_t v = common::LoadBig32(msg_.data() + off_);
    off_ += 4;
    return v;
  }
  // Returns a pointer into the message itself, not a copy, so callers copy the bytes into what
  // they return.
  const uint8_t* Take(size_t n) {
    const uint8_t* p = msg_.data() + off_;
    off_ += n;
    return p;
  }

  Result<std::string> Name();

 private:
  std::span<const uint8_t> msg_;
  size_t off_ = 0;
};

// Reads the name at the cursor, following compression pointers, and returns it as escaped text
// with a final dot. The cursor ends just after the bytes the name takes up in place, not where the
// last pointer led. With "example.com" at offset 12 and the bytes C0 0C at offset 40, the name at
// 40 reads "example.com." and the cursor moves to 42. The only bound here is the whole message;
// ReadRecord checks the end of the record's data.
Result<std::string> Reader::Name() {
  std::string text;
  size_t pos = off_;
  // Every pointer must lead before the start of the run of labels that holds it. The starts
  // then strictly decrease, so no chain of pointers can loop.
  size_t run_start = off_;
  bool jumped = false;
  int pointers = 0;
  // Counts the name as if written without compression, so pointers cannot be used to build a name
  // longer than 255 bytes.
  size_t wire_len = 1;  // the final zero byte
  while (true) {
    if (pos >= msg_.size()) return TooShort();
    uint8_t len = msg_[pos];
    if (len == 0) {
      ++pos;
      break;
    }
    switch (len & 0xC0) {
      case 0x00: {
        // The check at the top of the loop keeps `pos` below the size, so this subtraction cannot
        // wrap.
        if (msg_.size() - pos - 1 < len) return TooShort();
        wire_len += 1 + len;
        if (wire_len > kMaxNameWireLength) return Error::New("dns: name too long");
        internal::AppendLabelText(text, msg_.data() + pos + 1, len);
        text.push_back('.');
        pos += 1 + len;
        break;
      }
      case 0xC0: {
        if (msg_.size() - pos < 2) return TooShort();
        // The low six bits of the first byte are the high bits of the offset: C0 0C gives 0 << 8 |
        // 12 = 12, the first byte after the header.
        size_t target = static_cast<size_t>(len & 0x3F) << 8 | msg_[pos + 1];
        if (target >= run_start) return Error::New("dns: bad compression pointer");
        if (++pointers > kMaxPointers) return Error::New("dns: too many compression pointers");
        // Only the first pointer ends the name in place. Later ones sit in earlier parts of the
        // message and must not move the cursor.
        if (!jumped) {
          off_ = pos + 2;
          jumped = true;
        }
        pos = run_start = target;
        break;
      }
      default:
        // 0x40 and 0x80: extended label types, which nobody uses; read as lengths they are
        // over the limit of 63.
        return Error::New("dns: label too long");
    }
  }
  // Without a pointer, the name ends right after its zero byte.
  if (!jumped) off_ = pos;
  if (text.empty()) text.push_back('.');
  return text;
}

Result<Question> ReadQuestion(Reader& r) {
  Question q;
  TVX_ASSIGN_OR_RETURN(q.name, r.Name());
  if (!r.Has(4)) return TooShort();
  q.type = r.U16();
  q.dns_class = r.U16();
  return q;
}

// Data that is a single name. The caller checks that the name ended with the data.
template <class T>
Result<Rdata> WithName(Reader& r, T data, std::string T::*field) {
  TVX_ASSIGN_OR_RETURN(data.*field, r.Name());
  return Rdata(std::move(data));
}

Result<std::vector<SvcParam>> ReadSvcParams(Reader& r, size_t end) {
  std::vector<SvcParam> params;
  while (r.offset() < end) {
    // Key and length take four bytes, and the value must also fit before `end`. The parameters are
    // kept in wire order.
    if (!r.Has(4, end)) return Error::New("dns: bad SvcParam");
    SvcParam p;
    p.key = r.U16();
    uint16_t len = r.U16();
    if (!r.Has(len, end)) return Error::New("dns: bad SvcParam");
    const uint8_t* v = r.Take(len);
    p.value.assign(v, v + len);
    params.push_back(std::move(p));
  }
  return params;
}

// Reads typed data that ends at `end`; the caller checks that it ended exactly there.
Result<Rdata> ReadTypedData(Reader& r, uint16_t type, size_t end) {
  // ReadRecord has checked that this many bytes are present. A `break` out of the switch leads to
  // the shared "bad ... record data" failure at the bottom.
  size_t len = end - r.offset();
  switch (type) {
    case kTypeA:
      if (len != 4) break;
      return Rdata(A{IPAddr::FromBytes(r.Take(4), 4)});
    case kTypeAAAA:
      if (len != 16) break;
      return Rdata(AAAA{IPAddr::FromBytes(r.Take(16), 16)});
    case kTypeCNAME:
      return WithName(r, CNAME{}, &CNAME::target);
    case kTypeNS:
      return WithName(r, NS{}, &NS::host);
    case kTypePTR:
      return WithName(r, PTR{}, &PTR::target);
    case kTypeMX: {
      if (!r.Has(2, end)) break;
      MX mx;
      mx.preference = r.U16();
      // Name() does not know about `end`, so a name that runs past the data is caught afterwards
      // by ReadRecord.
      TVX_ASSIGN_OR_RETURN(mx.exchange, r.Name());
      return Rdata(std::move(mx));
    }
    case kTypeTXT: {
      TXT txt;
      while (r.offset() < end) {
        // The loop condition leaves at least this one byte. The data 02 68 69 00 gives two
        // strings, "hi" and "".
        uint8_t n = r.U8();
        if (!r.Has(n, end)) return Error::New("dns: bad TXT record data");
        const uint8_t* s = r.Take(n);
        txt.strings.emplace_back(reinterpret_cast<const char*>(s), n);
      }
      return Rdata(std::move(txt));
    }
    case kTypeSOA: {
      SOA soa;
      TVX_ASSIGN_OR_RETURN(soa.mname, r.Name());
      TVX_ASSIGN_OR_RETURN(soa.rname, r.Name());
      // Five 32-bit numbers. Has() also fails here if the two names already ran past `end`.
      if (!r.Has(20, end)) break;
      soa.serial = r.U32();
      soa.refresh = r.U32();
      soa.retry = r.U32();
      soa.expire = r.U32();
      soa.minimum = r.U32();
      return Rdata(std::move(soa));
    }
    case kTypeSRV: {
      if (!r.Has(6, end)) break;
      SRV srv;
      srv.priority = r.U16();
      srv.weight = r.U16();
      srv.port = r.U16();
      TVX_ASSIGN_OR_RETURN(srv.target, r.Name());
      return Rdata(std::move(srv));
    }
    case kTypeOPT: {
      OPT opt;
      while (r.offset() < end) {
        if (!r.Has(4, end)) return Error::New("dns: bad EDNS0 option");
        EdnsOption o;
        o.code = r.U16();
        uint16_t n = r.U16();
        if (!r.Has(n, end)) return Error::New("dns: bad EDNS0 option");
        const uint8_t* d = r.Take(n);
        o.data.assign(d, d + n);
        opt.options.push_back(std::move(o));
      }
      return Rdata(std::move(opt));
    }
    case kTypeSVCB:
    case kTypeHTTPS: {
      if (!r.Has(2, end)) break;
      SVCB svcb;
      svcb.priority = r.U16();
      TVX_ASSIGN_OR_RETURN(svcb.target, r.Name());
      if (r.offset() > end) break;
      TVX_ASSIGN_OR_RETURN(svcb.params, ReadSvcParams(r, end));
      if (type == kTypeSVCB) return Rdata(std::move(svcb));
      HTTPS https;
      // HTTPS has the same layout as SVCB but is its own alternative in Rdata, so the fields are
      // moved into an HTTPS value to keep the record's type.
      static_cast<SVCB&>(https) = std::move(svcb);
      return Rdata(std::move(https));
    }
    // Unknown types keep their number and raw bytes, so WriteData can write them back unchanged.
    default: {
      const uint8_t* d = r.Take(len);
      return Rdata(RawRdata{type, std::vector<uint8_t>(d, d + len)});
    }
  }
  return Error::New("dns: bad " + TypeToString(type) + " record data");
}

Result<ResourceRecord> ReadRecord(Reader& r) {
  ResourceRecord rr;
  TVX_ASSIGN_OR_RETURN(rr.name, r.Name());
  // Type, class, TTL and data length: 2 + 2 + 4 + 2 bytes.
  if (!r.Has(10)) return TooShort();
  uint16_t type = r.U16();
  rr.dns_class = r.U16();
  rr.ttl = r.U32();
  uint16_t len = r.U16();
  if (!r.Has(len)) return Error::New("dns: record data beyond end of message");
  size_t end = r.offset() + len;
  // Empty data is accepted for every type and kept as RawRdata under its type; ReadTypedData would
  // reject it for an A record, for example. OPT is the exception: one without options is ordinary
  // and still becomes a typed OPT.
  if (len == 0 && type != kTypeOPT) {
    rr.data = RawRdata{type, {}};
    return rr;
  }
  TVX_ASSIGN_OR_RETURN(rr.data, ReadTypedData(r, type, end));
  // Catches both data left over after the typed fields and a name that ran past the end of the
  // data.
  if (r.offset() != end) return Error::New("dns: bad " + TypeToString(type) + " record data");
  return rr;
}

Status ReadSection(Reader& r, uint16_t count, bool truncated, std::vector<ResourceRecord>& out) {
  // The count comes from the message and may be far too large, so the reservation is capped by
  // what could fit: with 100 bytes left, at most 9 records.
  out.reserve(std::min<size_t>(count, r.remaining() / kMinRecordSize));
  for (uint16_t i = 0; i < count; ++i) {
    // A truncated answer may end between records.
    if (truncated && r.remaining() == 0) break;
    TVX_ASSIGN_OR_RETURN(auto rr, ReadRecord(r));
    out.push_back(std::move(rr));
  }
  return Ok();
}

// Builds a message front to back. `names_` maps a name suffix in wire form to its offset in
// `buf_`, and these offsets go out as compression pointers, so `buf_` must begin with the message
// header and bytes already written must not move.
class Writer {
 public:
  Writer() { buf_.reserve(512); }

  void U8(uint8_t v) { buf_.push_back(v); }
  void U16(uint16_t v) {
    buf_.push_back(static_cast<uint8_t>(v >> 8));
    buf_.push_back(static_cast<uint8_t>(v));
  }
  void U32(uint32_t v) {
    U16(static_cast<uint16_t>(v >> 16));
    U16(static_cast<uint16_t>(v));
  }
  void Bytes(const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    buf_.insert(buf_.end(), p, p + n);
  }
  size_t size() const { return buf_.size(); }
  // Overwrites two bytes that were written earlier; `at + 1` must be below size().
  void Patch16(size_t at, uint16_t v) {
    buf_[at] = static_cast<uint8_t>(v >> 8);
    buf_[at + 1] = static_cast<uint8_t>(v);
  }
  // Moves the buffer out, so this is the last call on a Writer.
  std::vector<uint8_t> Release() { return std::move(buf_); }

  // Writes a name, ending it with a pointer to an earlier copy of its longest known suffix
  // when `compress` is set; the suffixes it writes in full then become targets for later
  // names. Names written without compression (SRV and SVCB targets) are never targets
  // either, so that software treating those records as opaque can move them safely.
  // Suffixes match byte for byte (letter case included), so compression never changes a name.
  Status Name(std::string_view text, bool compress) {
    // The whole name is checked before a byte is written. The result ends with a zero byte, which
    // is what stops the loop below.
    TVX_ASSIGN_OR_RETURN(std::string wire, internal::NameToWire(text));
    size_t pos = 0;
    while (wire[pos] != 0) {
      std::string suffix = wire.substr(pos);
      if (compress) {
        auto it = names_.find(suffix);
        if (it != names_.end()) {
          U16(static_cast<uint16_t>(0xC000 | it->second));
          return Ok();
        }
      }
      // Offsets beyond the 14 bits of a pointer are not stored, so whatever the lookup above finds
      // can be combined with 0xC000 without spilling into the two marker bits.
      if (compress && buf_.size() <= kMaxPointerTarget) {
        names_.emplace(std::move(suffix), static_cast<uint16_t>(buf_.size()));
      }
      size_t len = static_cast<uint8_t>(wire[pos]);
      Bytes(wire.data() + pos, 1 + len);
      pos += 1 + len;
    }
    // Reached only when no pointer ended the name. The root name skips the loop and is just this
    // byte.
    U8(0);
    return Ok();
  }

 private:
  std::vector<uint8_t> buf_;
  std::unordered_map<std::string, uint16_t> names_;
};

Status WriteSvcb(Writer& w, const SVCB& svcb) {
  w.U16(svcb.priority);
  TVX_RETURN_IF_ERROR(w.Name(svcb.target, false));
  for (const auto& p : svcb.params) {
    // The length field has 16 bits; without this check the cast below would silently cut a longer
    // size.
    if (p.value.size() > 0xFFFF) return Error::New("dns: SvcParam value too long");
    w.U16(p.key);
    w.U16(static_cast<uint16_t>(p.value.size()));
    w.Bytes(p.value.data(), p.value.size());
  }
  return Ok();
}

Status WriteData(Writer& w, const Rdata& data) {
  // One overload for each kind of data. std::visit refuses to compile if an alternative of Rdata
  // can be passed to none of them.
  struct Visitor {
    Writer& w;
    Status operator()(const RawRdata& d) {
      w.Bytes(d.data.data(), d.data.size());
      return Ok();
    }
    Status operator()(const A& d) {
      // Both the check and the four bytes written use the unmapped address. The AAAA case below
      // writes the address as it stands.
      IPAddr ip = d.addr.Unmap();
      if (!ip.Is4()) return Error::New("dns: A record needs an IPv4 address");
      w.Bytes(ip.data(), 4);
      return Ok();
    }
    Status operator()(const AAAA& d) {
      if (!d.addr.Is6()) return Error::New("dns: AAAA record needs an IPv6 address");
      w.Bytes(d.addr.data(), 16);
      return Ok();
    }
    Status operator()(const CNAME& d) { return w.Name(d.target, true); }
    Status operator()(const NS& d) { return w.Name(d.host, true); }
    Status operator()(const PTR& d) { return w.Name(d.target, true); }
    Status operator()(const MX& d) {
      w.U16(d.preference);
      return w.Name(d.exchange, true);
    }
    Status operator()(const TXT& d) {
      for (const auto& s : d.strings) {
        // Each string is preceded by a single length byte. A TXT without strings writes no data at
        // all, and ReadRecord would read that back as RawRdata.
        if (s.size() > 255) return Error::New("dns: TXT string longer than 255 bytes");
        w.U8(static_cast<uint8_t>(s.size()));
        w.Bytes(s.data(), s.size());
      }
      return Ok();
    }
    Status operator()(const SOA& d) {
      TVX_RETURN_IF_ERROR(w.Name(d.mname, true));
      TVX_RETURN_IF_ERROR(w.Name(d.rname, true));
      w.U32(d.serial);
      w.U32(d.refresh);
      w.U32(d.retry);
      w.U32(d.expire);
      w.U32(d.minimum);
      return Ok();
    }
    Status operator()(const SRV& d) {
      w.U16(d.priority);
      w.U16(d.weight);
      w.U16(d.port);
      return w.Name(d.target, false);
    }
    Status operator()(const OPT& d) {
      for (const auto& o : d.options) {
        if (o.data.size() > 0xFFFF) return Error::New("dns: EDNS0 option too long");
        w.U16(o.code);
        w.U16(static_cast<uint16_t>(o.data.size()));
        w.Bytes(o.data.data(), o.data.size());
      }
      return Ok();
    }
    Status operator()(const SVCB& d) { return WriteSvcb(w, d); }
    Status operator()(const HTTPS& d) { return WriteSvcb(w, d); }
  };
  return std::visit(Visitor{w}, data);
}

// The TTL is passed separately because Pack writes a changed one for the OPT record while leaving
// the message itself untouched.
Status WriteRecord(Writer& w, const ResourceRecord& rr, uint32_t ttl) {
  TVX_RETURN_IF_ERROR(w.Name(rr.name, true));
  w.U16(rr.Type());
  w.U16(rr.dns_class);
  w.U32(ttl);
  size_t len_at = w.size();
  // A placeholder: compression makes the data length unknown until the data is written. With the
  // field at offset 50, an A record brings the size to 56, and 56 - 50 - 2 = 4 is patched in.
  w.U16(0);
  TVX_RETURN_IF_ERROR(WriteData(w, rr.data));
  size_t len = w.size() - len_at - 2;
  if (len > 0xFFFF) return Error::New("dns: record data too long");
  w.Patch16(len_at, static_cast<uint16_t>(len));
  if (w.size() > kMaxMessageSize) return Error::New("dns: message too large");
  return Ok();
}

// Used on the additional section by both Pack and Unpack to refuse a second OPT, so that the
// extended response code has a single source.
size_t CountOpt(const std::vector<ResourceRecord>& records) {
  return static_cast<size_t>(std::count_if(records.begin(), records.end(),
                                           [](const auto& rr) { return rr.Type() == kTypeOPT; }));
}

}  // namespace

// Reads the header, then the sections in their fixed wire order, and last merges the extended
// response code. Any malformed question or record fails the whole message; bytes after the last
// section are ignored.
Result<Message> Unpack(std::span<const uint8_t> bytes) {
  if (bytes.size() < kHeaderSize) return TooShort();
  Reader r(bytes);
  Message m;
  m.id = r.U16();
  uint16_t flags = r.U16();
  m.qr = flags & 0x8000;
  m.opcode = static_cast<uint8_t>(flags >> 11 & 0xF);
  m.aa = flags & 0x0400;
  m.tc = flags & 0x0200;
  m.rd = flags & 0x0100;
  m.ra = flags & 0x0080;
  m.z = flags & 0x0040;
  m.ad = flags & 0x0020;
  m.cd = flags & 0x0010;
  m.rcode = flags & 0xF;
  uint16_t qd = r.U16();
  uint16_t an = r.U16();
  uint16_t ns = r.U16();
  uint16_t ar = r.U16();

  // A cheap early check on the header's counts: one question and two answers need at least 5 + 22
  // = 27 bytes after the header. A truncated message is exempt, since its counts may include
  // records that were cut off.
  size_t least = qd * kMinQuestionSize + (size_t{an} + ns + ar) * kMinRecordSize;
  if (!m.tc && least > r.remaining()) {
    return Error::New("dns: record counts exceed message size");
  }

  m.questions.reserve(std::min<size_t>(qd, r.remaining() / kMinQuestionSize));
  // Questions must all be present, even in a truncated message; only record sections may end
  // early.
  for (uint16_t i = 0; i < qd; ++i) {
    TVX_ASSIGN_OR_RETURN(auto q, ReadQuestion(r));
    m.questions.push_back(std::move(q));
  }
  TVX_RETURN_IF_ERROR(ReadSection(r, an, m.tc, m.answers));
  TVX_RETURN_IF_ERROR(ReadSection(r, ns, m.tc, m.authorities));
  TVX_RETURN_IF_ERROR(ReadSection(r, ar, m.tc, m.additionals));

  if (CountOpt(m.additionals) > 1) return Error::New("dns: more than one OPT record");
  // The upper bits of the response code move from the OPT record into `rcode`, so that the
  // code has one home and a caller changing it cannot leave stale bits behind.
  if (ResourceRecord* opt = m.Opt()) {
    // The top byte of the OPT record's TTL holds bits 4 to 11 of the code. With TTL 0x01008000 and
    // header bits 0, the code becomes 16 and the TTL is left as 0x00008000.
    m.rcode = static_cast<uint16_t>(m.rcode | (opt->ttl >> 24) << 4);
    opt->ttl &= 0x00FFFFFF;
  }
  return m;
}

// The reverse of Unpack. Ranges and counts are checked first, because the casts and shifts below
// would otherwise drop high bits without notice.
Result<std::vector<uint8_t>> Pack(const Message& msg) {
  if (msg.opcode > 0xF) return Error::New("dns: opcode out of range");
  if (msg.rcode > kRcodeMax) return Error::New("dns: response code out of range");
  if (msg.questions.size() > 0xFFFF || msg.answers.size() > 0xFFFF ||
      msg.authorities.size() > 0xFFFF || msg.additionals.size() > 0xFFFF) {
    return Error::New("dns: too many records");
  }
  if (CountOpt(msg.additionals) > 1) return Error::New("dns: more than one OPT record");
  const ResourceRecord* opt = msg.Opt();
  // The header has room for four bits of the code; the rest can travel only in an OPT record.
  if (msg.rcode > 0xF && opt == nullptr) {
    return Error::New("dns: extended response code needs an OPT record");
  }

  Writer w;
  w.U16(msg.id);
  uint16_t flags = static_cast<uint16_t>(msg.opcode) << 11 | (msg.rcode & 0xF);
  if (msg.qr) flags |= 0x8000;
  if (msg.aa) flags |= 0x0400;
  if (msg.tc) flags |= 0x0200;
  if (msg.rd) flags |= 0x0100;
  if (msg.ra) flags |= 0x0080;
  if (msg.z) flags |= 0x0040;
  if (msg.ad) flags |= 0x0020;
  if (msg.cd) flags |= 0x0010;
  w.U16(flags);
  w.U16(static_cast<uint16_t>(msg.questions.size()));
  w.U16(static_cast<uint16_t>(msg.answers.size()));
  w.U16(static_cast<uint16_t>(msg.authorities.size()));
  w.U16(static_cast<uint16_t>(msg.additionals.size()));

  for (const auto& q : msg.questions) {
    TVX_RETURN_IF_ERROR(w.Name(q.name, true));
    w.U16(q.type);
    w.U16(q.dns_class);
    // WriteRecord checks the size after each record, but questions do not pass through it.
    if (w.size() > kMaxMessageSize) return Error::New("dns: message too large");
  }
  // The order of the sections must match the order of the counts in the header.
  for (const auto& rr : msg.answers) TVX_RETURN_IF_ERROR(WriteRecord(w, rr, rr.ttl));
  for (const auto& rr : msg.authorities) TVX_RETURN_IF_ERROR(WriteRecord(w, rr, rr.ttl));
  for (const auto& rr : msg.additionals) {
    uint32_t ttl = rr.ttl;
    // The OPT record is recognised by its address, so the loop has to go over references, not
    // copies. Its top TTL byte is replaced whatever it held: code 16 puts 0 in the header and 1
    // here, while a code below 16 clears the byte.
    if (&rr == opt) ttl = (ttl & 0x00FFFFFF) | static_cast<uint32_t>(msg.rcode >> 4) << 24;
    TVX_RETURN_IF_ERROR(WriteRecord(w, rr, ttl));
  }
  return w.Release();
}

}  // namespace tarvex::dns::message
