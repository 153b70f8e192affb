/*
 * Dresses the start of a client connection as an HTTP request or a TLS hello, through two stream
 * layers. Write sends the first payload bytes inside a message built by a Make function from
 * values a Draw function picked; ReadSome drops the server's opening answer before it hands out
 * payload. With the draws kept apart, a message depends on its arguments alone and can be compared
 * byte for byte. Reader and writer use separate fields, so one of each can run without a lock.
 */
#include "tarvex/transport/simpleobfs/obfs.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>

#include "tarvex/adapter/io.h"
#include "tarvex/adapter/passthrough.h"
#include "tarvex/common/binary.h"
#include "tarvex/common/buffer_pool.h"
#include "tarvex/common/co_return.h"
#include "tarvex/option/codec.h"

namespace tarvex::transport::simpleobfs {

namespace asio = boost::asio;

namespace {

// The camouflage needs unpredictable-looking bytes, not secret ones.
std::mt19937_64& Generator() {
  // Each thread seeds its own engine on first use, so draws need no lock. Do not hold the
  // reference across a co_await that may resume on another thread.
  thread_local std::mt19937_64 rng(std::random_device{}());
  return rng;
}

// Bytes a URL host (a name, an IPv4 literal, a bracketed IPv6 literal) may hold.
bool IsHostChar(unsigned char c) {
  // CR, LF, spaces and bytes from 0x80 up match neither the ranges nor the list, so a host cannot
  // add lines to the request head.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~!$&'()*+,;=:[]%").find(static_cast<char>(c)) !=
             std::string_view::npos;
}

class HTTPObfs final : public adapter::OpaqueStream {
 public:
  HTTPObfs(adapter::StreamPtr conn, std::string host, std::string port)
      : OpaqueStream(std::move(conn)), host_(std::move(host)), port_(std::move(port)) {}

  // Stream implementation.
  asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    // Leftovers go out before the connection is read again, which keeps the bytes in order. Reset
    // makes buf_ empty, and that sends the next call past this branch.
    if (!buf_.empty()) {
      size_t n = std::min(buf.size(), buf_end_ - offset_);
      std::memcpy(buf.data(), buf_.data() + offset_, n);
      offset_ += n;
      if (offset_ == buf_end_) buf_.Reset();
      co_return n;
    }
    if (first_response_) {
      common::PooledBuffer block = common::GetBuffer(kHTTPResponseBlock);
      size_t have = 0;
      size_t body = std::string_view::npos;
      // The head may come in more than one read; it must fit the block.
      while (body == std::string_view::npos) {
        // With the block full, the read below would get an empty span.
        if (have == block.size()) co_return adapter::ErrEOF();
        auto n = co_await lower_->ReadSome(block.span().subspan(have));
        if (!n.ok()) co_return n.error();
        // The four-byte terminator may straddle two reads, so the search steps back three bytes.
        // If 20 bytes end in "\r\n\r", the next search starts at 17 and matches once "\n" arrives.
        size_t from = have < 3 ? 0 : have - 3;
        have += *n;
        std::string_view seen(reinterpret_cast<const char*>(block.data()), have);
        size_t end = seen.find("\r\n\r\n", from);
        if (end != std::string_view::npos) body = end + 4;
      }
      first_response_ = false;
      // A head that ends exactly at `have` falls through to the connection's read instead of
      // returning 0 bytes.
      if (body < have) {
        size_t n = std::min(buf.size(), have - body);
        std::memcpy(buf.data(), block.data() + body, n);
        // With 10 payload bytes and a 4-byte `buf`, 4 are copied and the block is kept with
        // offset_ at body + 4, leaving 6 for later calls.
        if (body + n < have) {
          buf_ = std::move(block);
          offset_ = body + n;
          buf_end_ = have;
        }
        co_return n;
      }
    }
    co_return co_await lower_->ReadSome(buf);
  }

  asio::awaitable<Status> Write(std::span<const uint8_t> buf) override {
    if (!first_request_) co_return co_await lower_->Write(buf);
    // Content-Length counts this write alone. A bad host returns with first_request_ still set, so
    // the next write fails the same way.
    auto head = MakeHTTPRequestHead(host_, port_, buf.size(), DrawRequestRandom());
    if (!head.ok()) co_return head.error();
    std::vector<uint8_t> request(head->begin(), head->end());
    request.insert(request.end(), buf.begin(), buf.end());
    first_request_ = false;
    co_return co_await lower_->Write(request);
  }

 private:
  const std::string host_, port_;
  bool first_request_ = true;   // writer only
  bool first_response_ = true;  // reader only
  // Payload that came with the response head: buf_[offset_, buf_end_).
  common::PooledBuffer buf_;  // reader only
  size_t offset_ = 0;
  size_t buf_end_ = 0;
};

// Unread payload stays in the connection and is just counted: remain_ above 0 means the next byte
// there is payload, 0 means a record header or, at the start, the fake hello comes next.
class TLSObfs final : public adapter::OpaqueStream {
 public:
  TLSObfs(adapter::StreamPtr conn, std::string server)
      : OpaqueStream(std::move(conn)), server_(std::move(server)) {}

  // Stream implementation.
  asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    // Without this return an empty `buf` could consume a record header.
    if (buf.empty()) co_return size_t{0};
    for (;;) {
      if (remain_ > 0) {
        size_t n = std::min(remain_, buf.size());
        TVX_CO_RETURN_IF_ERROR(co_await adapter::ReadFull(*lower_, buf.first(n)));
        remain_ -= n;
        co_return n;
      }
      // The first response starts with the fake ServerHello (96 bytes) and ChangeCipherSpec
      // (6 bytes); every record then has its type and version in front of its length.
      size_t skip = first_response_ ? 105 : 3;
      // The first skip is 96 + 6 + 3 = 105, which puts the length at head[105] and head[106], the
      // end of the array. Later records have it at head[3] and head[4].
      first_response_ = false;
      uint8_t head[105 + 2];
      TVX_CO_RETURN_IF_ERROR(co_await adapter::ReadFull(*lower_, std::span(head, skip)));
      TVX_CO_RETURN_IF_ERROR(co_await adapter::ReadFull(*lower_, std::span(head + skip, 2)));
      size_t length = size_t{head[skip]} << 8 | head[skip + 1];
      if (length == 0) continue;
      // ReadSome returns at most buf.size() bytes, so remain_ ends above 0. For a 10-byte record
      // and a 4-byte `buf` that fills, 6 remain and go out as 4 and 2.
      if (length > buf.size()) {
        auto n = co_await lower_->ReadSome(buf);
        if (!n.ok()) co_return n.error();
        remain_ = length - *n;
        co_return *n;
      }
      TVX_CO_RETURN_IF_ERROR(co_await adapter::ReadFull(*lower_, buf.first(length)));
      co_return length;
    }
  }

  asio::awaitable<Status> Write(std::span<const uint8_t> buf) override {
    while (!buf.empty()) {
      auto chunk = buf.first(std::min(buf.size(), kMaxChunk));
      buf = buf.subspan(chunk.size());
      if (first_request_) {
        // Checked before anything is sent; the flag stays set, so later non-empty writes fail too.
        if (server_.size() > 255) co_return Error::New("tls obfs: server name too long");
        auto hello = MakeClientHelloMsg(chunk, server_, DrawHelloRandom());
        first_request_ = false;
        TVX_CO_RETURN_IF_ERROR(co_await lower_->Write(hello));
        continue;
      }
      // The previous Write has been awaited, so its bytes can be overwritten and the storage
      // reused.
      record_.assign({0x17, 0x03, 0x03});
      common::AppendBig16(record_, chunk.size());
      record_.insert(record_.end(), chunk.begin(), chunk.end());
      TVX_CO_RETURN_IF_ERROR(co_await lower_->Write(record_));
    }
    co_return Ok();
  }

 private:
  const std::string server_;
  bool first_request_ = true;    // writer only
  std::vector<uint8_t> record_;  // writer only
  bool first_response_ = true;   // reader only
  size_t remain_ = 0;            // reader only
};

}  // namespace

HelloRandom DrawHelloRandom() {
  HelloRandom r;
  r.unix_time = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  auto& rng = Generator();
  for (auto& b : r.random) b = static_cast<uint8_t>(rng());
  for (auto& b : r.session_id) b = static_cast<uint8_t>(rng());
  return r;
}

// Each length counts what follows it: 212 is the total 217 less the 5-byte record header, and 208
// drops the 4-byte handshake header too. Changing a field means adjusting these and, for an
// extension, the 79 below. At the size limits 212 + 16384 + 255 = 16851 still fits 16 bits.
std::vector<uint8_t> MakeClientHelloMsg(std::span<const uint8_t> data, std::string_view server,
                                        const HelloRandom& random) {
  const size_t d = data.size();
  const size_t s = server.size();
  std::vector<uint8_t> out;
  out.reserve(217 + d + s);
  out.insert(out.end(), {0x16, 0x03, 0x01});
  common::AppendBig16(out, 212 + d + s);
  out.insert(out.end(), {0x01, 0x00});
  common::AppendBig16(out, 208 + d + s);
  out.insert(out.end(), {0x03, 0x03});
  // The time, high byte first, forms the first 4 of the hello's 32 random bytes.
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<uint8_t>(random.unix_time >> shift));
  }
  out.insert(out.end(), random.random, random.random + 28);
  out.push_back(32);
  out.insert(out.end(), random.session_id, random.session_id + 32);
  static const uint16_t kSuites[28] = {0xc02c, 0xc030, 0x009f, 0xcca9, 0xcca8, 0xccaa, 0xc02b,
                                       0xc02f, 0x009e, 0xc024, 0xc028, 0x006b, 0xc023, 0xc027,
                                       0x0067, 0xc00a, 0xc014, 0x0039, 0xc009, 0xc013, 0x0033,
                                       0x009d, 0x009c, 0x003d, 0x003c, 0x0035, 0x002f, 0x00ff};
  common::AppendBig16(out, 56);
  for (uint16_t suite : kSuites) common::AppendBig16(out, suite);
  out.insert(out.end(), {0x01, 0x00});
  // The extensions add up as 4 + d for the ticket, 9 + s for the name, then 8, 14, 36, 4 and 4.
  common::AppendBig16(out, 79 + d + s);
  // The session ticket carries the payload.
  out.insert(out.end(), {0x00, 0x23});
  common::AppendBig16(out, d);
  out.insert(out.end(), data.begin(), data.end());
  out.insert(out.end(), {0x00, 0x00});
  // The nested lengths for an 11-byte name are 16, 14 and 11.
  common::AppendBig16(out, s + 5);
  common::AppendBig16(out, s + 3);
  out.push_back(0x00);
  common::AppendBig16(out, s);
  out.insert(out.end(), server.begin(), server.end());
  out.insert(out.end(), {0x00, 0x0b, 0x00, 0x04, 0x03, 0x01, 0x00, 0x02});
  out.insert(out.end(),
             {0x00, 0x0a, 0x00, 0x0a, 0x00, 0x08, 0x00, 0x1d, 0x00, 0x17, 0x00, 0x19, 0x00, 0x18});
  out.insert(out.end(), {0x00, 0x0d, 0x00, 0x20, 0x00, 0x1e});
  static const uint16_t kSignatures[15] = {0x0601, 0x0602, 0x0603, 0x0501, 0x0502,
                                           0x0503, 0x0401, 0x0402, 0x0403, 0x0301,
                                           0x0302, 0x0303, 0x0201, 0x0202, 0x0203};
  for (uint16_t sig : kSignatures) common::AppendBig16(out, sig);
  out.insert(out.end(), {0x00, 0x16, 0x00, 0x00});
  out.insert(out.end(), {0x00, 0x17, 0x00, 0x00});
  return out;
}

RequestRandom DrawRequestRandom() {
  auto& rng = Generator();
  RequestRandom r;
  r.major = static_cast<int>(rng() % 54);
  r.minor = static_cast<int>(rng() % 2);
  for (auto& b : r.key) b = static_cast<uint8_t>(rng());
  return r;
}

Result<std::string> MakeHTTPRequestHead(std::string_view host, std::string_view port,
                                        size_t body_size, const RequestRandom& random) {
  for (unsigned char c : host) {
    if (!IsHostChar(c)) return Error::New("http obfs: invalid host " + option::QuoteText(host));
  }
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string key;
  // Encodes three bytes as four characters: f0 f1 f2 gives "8PHy". The sixteenth byte is left
  // alone in the last round, so 0xff gives "_w==" and the key has 24 characters.
  for (size_t i = 0; i < 16; i += 3) {
    uint32_t v = uint32_t{random.key[i]} << 16;
    if (i + 1 < 16) v |= uint32_t{random.key[i + 1]} << 8;
    if (i + 2 < 16) v |= random.key[i + 2];
    key += kAlphabet[(v >> 18) & 63];
    key += kAlphabet[(v >> 12) & 63];
    key += i + 1 < 16 ? kAlphabet[(v >> 6) & 63] : '=';
    key += i + 2 < 16 ? kAlphabet[v & 63] : '=';
  }
  std::string out = "GET / HTTP/1.1\r\n";
  out += "Host: " + std::string(host) + (port == "80" ? "" : ":" + std::string(port)) + "\r\n";
  out += "User-Agent: curl/7." + std::to_string(random.major) + "." + std::to_string(random.minor) +
         "\r\n";
  out += "Content-Length: " + std::to_string(body_size) + "\r\n";
  out += "Connection: Upgrade\r\n";
  out += "Sec-Websocket-Key: " + key + "\r\n";
  out += "Upgrade: websocket\r\n\r\n";
  return out;
}

// The host is not checked here; a bad one shows up as the error of the first Write.
adapter::StreamPtr NewHTTPObfs(adapter::StreamPtr conn, std::string host, std::string port) {
  return std::make_shared<HTTPObfs>(std::move(conn), std::move(host), std::move(port));
}

adapter::StreamPtr NewTLSObfs(adapter::StreamPtr conn, std::string server) {
  return std::make_shared<TLSObfs>(std::move(conn), std::move(server));
}

}  // namespace tarvex::transport::simpleobfs
