#include "tarvex/common/sniff/sniff.h"

#include <array>
#include <string>
#include <system_error>
#include <vector>

#include "tarvex/common/binary.h"
#include "tarvex/common/ja3/client_hello.h"

namespace tarvex::common::sniff {
namespace {

constexpr uint8_t kRecordHandshake = 22;
constexpr uint8_t kHandshakeClientHello = 1;
constexpr size_t kRecordHeader = 5;
constexpr size_t kHandshakeHeader = 4;
// RFC 8446 §5.1: a plaintext fragment holds at most 2^14 bytes.
constexpr size_t kMaxFragment = 16384;
// Larger hellos than this are refused before any byte of them is kept.
constexpr size_t kMaxClientHello = 65536;

// The refusals are made once: the sniffer runs on every pass over bytes that are mostly not
// TLS at all.
enum Refusal { kNotHandshake, kRecordType, kOversized, kEmptyRecord, kNotClientHello, kTooLarge };
const Error& NotTLS(Refusal r) {
  static const NoDestructor<std::array<Error, 6>> errors(std::array<Error, 6>{
      Error::FromCode(std::make_error_code(std::errc::invalid_argument),
                      "tls: first record does not look like a TLS handshake"),
      Error::FromCode(std::make_error_code(std::errc::invalid_argument),
                      "tls: unexpected record type inside the ClientHello"),
      Error::FromCode(std::make_error_code(std::errc::invalid_argument), "tls: oversized record"),
      Error::FromCode(std::make_error_code(std::errc::invalid_argument),
                      "tls: empty handshake record"),
      Error::FromCode(std::make_error_code(std::errc::invalid_argument),
                      "tls: first handshake message is not a ClientHello"),
      Error::FromCode(std::make_error_code(std::errc::invalid_argument),
                      "tls: ClientHello too large"),
  });
  return errors.get()[r];
}

}  // namespace

// Reads handshake records until the first handshake message is complete. One record holding
// the whole hello (the usual case) is parsed in place; fragments of several records are
// joined into one message first.
Status TLSClientHello(const Context&, adapter::InboundContext& metadata,
                      std::span<const uint8_t> data) {
  std::vector<uint8_t> joined;
  std::span<const uint8_t> message;  // the complete hello, once found
  size_t message_length = 0;         // header included; 0 until the header is known
  size_t pos = 0;
  bool first = true;
  while (message.empty()) {
    if (data.size() - pos < kRecordHeader) return ErrSniffEOF();
    const uint8_t type = data[pos];
    const uint16_t version = common::LoadBig16(&data[pos + 1]);
    const size_t length = common::LoadBig16(&data[pos + 3]);
    if (first) {
      // Major versions from 16 up are not TLS; refusing them before the body keeps other
      // protocols from waiting for a large "record".
      if (type != kRecordHandshake || version >= 0x1000) {
        return NotTLS(kNotHandshake);
      }
    } else if (type != kRecordHandshake) {
      return NotTLS(kRecordType);
    }
    if (length > kMaxFragment) return NotTLS(kOversized);
    if (length == 0) return NotTLS(kEmptyRecord);
    if (data.size() - pos - kRecordHeader < length) return ErrSniffEOF();
    std::span<const uint8_t> fragment = data.subspan(pos + kRecordHeader, length);
    pos += kRecordHeader + length;

    if (first && fragment.size() >= kHandshakeHeader) {
      const size_t body = size_t{fragment[1]} << 16 | size_t{fragment[2]} << 8 | fragment[3];
      if (fragment.size() - kHandshakeHeader >= body) {
        message = fragment.first(kHandshakeHeader + body);
        message_length = message.size();
        break;
      }
    }
    first = false;
    joined.insert(joined.end(), fragment.begin(), fragment.end());
    if (message_length == 0 && joined.size() >= kHandshakeHeader) {
      const size_t body = size_t{joined[1]} << 16 | size_t{joined[2]} << 8 | joined[3];
      message_length = kHandshakeHeader + body;
      if (joined[0] != kHandshakeClientHello) {
        return NotTLS(kNotClientHello);
      }
      if (body > kMaxClientHello) return NotTLS(kTooLarge);
    }
    if (message_length != 0 && joined.size() >= message_length) {
      message = std::span<const uint8_t>(joined).first(message_length);
    }
  }
  if (message[0] != kHandshakeClientHello) {
    return NotTLS(kNotClientHello);
  }

  ja3::ClientHello hello;
  Status parsed = hello.ParseHandshake(message);
  if (!parsed.ok()) return Error::Wrap("tls: bad ClientHello", parsed.error());
  metadata.protocol = kProtocolTLS;
  metadata.domain = std::move(hello.server_name);
  return Ok();
}

}  // namespace tarvex::common::sniff
