/*
 * Converts byte strings to and from standard base64 and reads Bytes from JSON as null, text or
 * number array.
 */
#include "tarvex/option/bytes.h"

#include "tarvex/common/base64/base64.h"

namespace tarvex::option {

std::string EncodeBase64(const std::vector<uint8_t>& data) {
  return common::base64::Encode(data, common::base64::kStd);
}

Result<std::vector<uint8_t>> DecodeBase64(std::string_view text) {
  TVX_ASSIGN_OR_RETURN(auto decoded, common::base64::Decode(text, common::base64::kStd));
  return std::vector<uint8_t>(decoded.begin(), decoded.end());
}

Status Bytes::UnmarshalJSON(const Json& j, JsonPath& path) {
  // Cleared first, so null gives an empty value and a refused text leaves no bytes from an earlier
  // read.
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
