#include "tarvex/dns/message/name.h"

#include <algorithm>

#include "tarvex/dns/message/internal/wire_name.h"

namespace tarvex::dns::message {
namespace {

bool NeedsBackslash(uint8_t c) {
  switch (c) {
    case '.':
    case '\\':
    case '"':
    case '(':
    case ')':
    case ';':
    case '@':
    case '$':
      return true;
    default:
      return false;
  }
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

namespace internal {

void AppendLabelText(std::string& out, const uint8_t* label, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    uint8_t c = label[i];
    if (NeedsBackslash(c)) {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x21 || c > 0x7E) {
      out.push_back('\\');
      out.push_back(static_cast<char>('0' + c / 100));
      out.push_back(static_cast<char>('0' + c / 10 % 10));
      out.push_back(static_cast<char>('0' + c % 10));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

Result<std::string> NameToWire(std::string_view text) {
  std::string wire;
  if (text.empty() || text == ".") {
    wire.push_back('\0');
    return wire;
  }
  wire.reserve(std::min(text.size() + 2, kMaxNameWireLength));
  size_t label_start = 0;  // index in `wire` of the current label's length byte
  wire.push_back('\0');
  auto close_label = [&]() -> Status {
    size_t len = wire.size() - label_start - 1;
    if (len == 0) return Error::New("dns: empty label in name");
    if (len > kMaxLabelLength) return Error::New("dns: label too long");
    wire[label_start] = static_cast<char>(len);
    return Ok();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '.') {
      TVX_RETURN_IF_ERROR(close_label());
      label_start = wire.size();
      wire.push_back('\0');  // becomes the final zero byte when the text ends here
      if (wire.size() > kMaxNameWireLength) return Error::New("dns: name too long");
      continue;
    }
    if (c == '\\') {
      if (i + 1 >= text.size()) return Error::New("dns: bad escape in name");
      if (IsDigit(text[i + 1])) {
        if (i + 3 >= text.size() || !IsDigit(text[i + 2]) || !IsDigit(text[i + 3])) {
          return Error::New("dns: bad escape in name");
        }
        int value = (text[i + 1] - '0') * 100 + (text[i + 2] - '0') * 10 + (text[i + 3] - '0');
        if (value > 255) return Error::New("dns: bad escape in name");
        wire.push_back(static_cast<char>(value));
        i += 3;
      } else {
        wire.push_back(text[i + 1]);
        i += 1;
      }
    } else {
      wire.push_back(c);
    }
    // Checked as we go so that a huge text fails early instead of building a huge buffer;
    // the final zero byte is still to come.
    if (wire.size() - label_start - 1 > kMaxLabelLength) {
      return Error::New("dns: label too long");
    }
    if (wire.size() + 1 > kMaxNameWireLength) return Error::New("dns: name too long");
  }
  if (wire.size() - label_start - 1 > 0) {
    // The text had no final dot: close the last label.
    TVX_RETURN_IF_ERROR(close_label());
    wire.push_back('\0');
  }
  // Otherwise the text ended with a dot and `wire` already ends with the zero byte that
  // was opened as the next label's length.
  if (wire.size() > kMaxNameWireLength) return Error::New("dns: name too long");
  return wire;
}

}  // namespace internal

bool IsFqdn(std::string_view name) {
  if (name.empty() || name.back() != '.') return false;
  // The final dot is escaped when an odd number of backslashes precede it.
  size_t backslashes = 0;
  for (size_t i = name.size() - 1; i > 0 && name[i - 1] == '\\'; --i) ++backslashes;
  return backslashes % 2 == 0;
}

std::string Fqdn(std::string_view name) {
  if (IsFqdn(name)) return std::string(name);
  std::string out(name);
  out.push_back('.');
  return out;
}

std::string TrimFinalDot(std::string_view name) {
  if (!IsFqdn(name)) return std::string(name);
  return std::string(name.substr(0, name.size() - 1));
}

Result<std::string> CanonicalName(std::string_view name) {
  TVX_ASSIGN_OR_RETURN(std::string wire, internal::NameToWire(name));
  std::string out;
  size_t pos = 0;
  while (wire[pos] != 0) {
    size_t len = static_cast<uint8_t>(wire[pos]);
    internal::AppendLabelText(out, reinterpret_cast<const uint8_t*>(wire.data()) + pos + 1, len);
    out.push_back('.');
    pos += 1 + len;
  }
  if (out.empty()) out.push_back('.');  // not out = ".": g++ 12 warns falsely
  return out;
}

}  // namespace tarvex::dns::message
