#pragma once

#include <string_view>

namespace tarvex {

// A valid domain name: "." alone, or 1 to 253 characters (254 with a final dot) of labels
// separated by single dots; each label has 1 to 63 characters from ASCII letters, digits,
// "_" and "-", and neither begins nor ends with "-"; a final dot is allowed, no other empty
// label; at least one character is a letter, "_" or "-".
bool IsValidDomainName(std::string_view name);

}  // namespace tarvex
