#include "tarvex/option/bytes.h"

namespace tarvex::option {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Error Illegal(size_t at) {
  return Error::New("illegal base64 data at input byte " + std::to_string(at));
}

}  // namespace

std::string EncodeBase64(const std::vector<uint8_t>& data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t{data[i]} << 16;
    if (rest == 2) v |= uint32_t{data[i + 1]} << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::vector<uint8_t>> DecodeBase64(std::string_view text) {
  std::vector<uint8_t> out;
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
      if (count < 2) return Illegal(at);
      ++padding;
      ++count;
      if (count == 4) break;
      continue;
    }
    if (padding > 0) return Illegal(at);
    int v = Sextet(c);
    if (v < 0) return Illegal(at);
    group = (group << 6) | static_cast<uint32_t>(v);
    if (++count == 4) {
      out.push_back(static_cast<uint8_t>(group >> 16));
      out.push_back(static_cast<uint8_t>(group >> 8));
      out.push_back(static_cast<uint8_t>(group));
      group = 0;
      count = 0;
    }
  }
  if (padding > 0) {
    if (count != 4) return Illegal(text.size());
    // Nothing but line breaks may follow the padding.
    for (size_t at = last + 1; at < text.size(); ++at)
      if (text[at] != '\r' && text[at] != '\n') return Illegal(at);
    // The group holds 12 bits (two data characters) or 18 bits (three).
    if (padding == 2) {
      out.push_back(static_cast<uint8_t>(group >> 4));
    } else {
      out.push_back(static_cast<uint8_t>(group >> 10));
      out.push_back(static_cast<uint8_t>(group >> 2));
    }
    return out;
  }
  if (count != 0) return Illegal(text.size());
  return out;
}

Status Bytes::UnmarshalJSON(const Json& j, JsonPath& path) {
  data_.clear();
  if (j.is_null()) return Ok();
  if (j.is_string()) {
    auto decoded = DecodeBase64(j.get_ref<const std::string&>());
    if (!decoded.ok()) return path.Wrap(decoded.error());
    data_ = std::move(*decoded);
    return Ok();
  }
  if (j.is_array()) return ReadValue(j, data_, path);
  return TypeMismatch(j, "[]uint8", path);
}

}  // namespace tarvex::option
