#include "tarvex/common/base64/base64.h"

namespace tarvex::common::base64 {
namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int Sextet(char c, bool url_safe) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url_safe ? '-' : '+')) return 62;
  if (c == (url_safe ? '_' : '/')) return 63;
  return -1;
}

Error Illegal(size_t at) {
  return Error::New("illegal base64 data at input byte " + std::to_string(at));
}

}  // namespace

std::string Encode(std::span<const uint8_t> data, Encoding encoding) {
  const char* alphabet = encoding.url_safe ? kUrlAlphabet : kStdAlphabet;
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t{data[i]} << 16;
    if (rest == 2) v |= uint32_t{data[i + 1]} << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (encoding.padded) out.append(rest == 2 ? 1 : 2, '=');
  }
  return out;
}

std::string Encode(std::string_view data, Encoding encoding) {
  return Encode(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()), encoding);
}

Result<std::string> Decode(std::string_view text, Encoding encoding) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  // One group of four characters at a time; `at` remembers where each character sat in the
  // input so that messages point at the right byte despite skipped line breaks.
  uint32_t group = 0;
  int count = 0;    // characters of the current group
  int padding = 0;  // "=" seen in the current group
  size_t last = 0;
  for (size_t at = 0; at < text.size(); ++at) {
    char c = text[at];
    if (c == '\r' || c == '\n') continue;
    last = at;
    if (c == '=') {
      // Padding fills the third and fourth places only, and closes the text.
      if (!encoding.padded || count < 2) return Illegal(at);
      ++padding;
      ++count;
      if (count == 4) break;
      continue;
    }
    if (padding > 0) return Illegal(at);
    int v = Sextet(c, encoding.url_safe);
    if (v < 0) return Illegal(at);
    group = (group << 6) | static_cast<uint32_t>(v);
    if (++count == 4) {
      out += static_cast<char>(group >> 16);
      out += static_cast<char>(group >> 8);
      out += static_cast<char>(group);
      group = 0;
      count = 0;
    }
  }
  if (padding > 0) {
    if (count != 4) return Illegal(text.size());
    // Nothing but line breaks may follow the padding.
    for (size_t at = last + 1; at < text.size(); ++at) {
      if (text[at] != '\r' && text[at] != '\n') return Illegal(at);
    }
    count -= padding;
  } else if (encoding.padded && count != 0) {
    return Illegal(text.size());
  }
  // The last group holds 12 bits (two characters) or 18 bits (three).
  if (count == 1) return Illegal(text.size());
  if (count == 2) {
    out += static_cast<char>(group >> 4);
  } else if (count == 3) {
    out += static_cast<char>(group >> 10);
    out += static_cast<char>(group >> 2);
  }
  return out;
}

}  // namespace tarvex::common::base64
