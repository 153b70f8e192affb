#pragma once

// Size texts such as "1.5 kB", in both directions.

#include <cstdint>
#include <string>
#include <string_view>

#include "tarvex/common/error.h"

namespace tarvex::common::humanize {

// `size` in powers of 1024 with the labels "B", "kB", "MB", "GB", "TB", "PB", "EB": below 10
// as "<n> B"; otherwise rounded to one decimal (half up), shown with that decimal while below
// 10 and without it from 10 on. 1536 gives "1.5 kB", 10240 gives "10 kB".
std::string MemoryBytes(uint64_t size);

// A size text: a number (digits, "." and "," group separators, no sign) followed by an optional
// unit, case-insensitive, with blanks allowed around it. ParseBytes knows the decimal units
// (k, kb = 1000 ...) and the binary ones (ki, kib = 1024 ...) up to exa; ParseMemoryBytes reads
// every unit as binary (k, kb = 1024 ...). Errors: the number parser's error
// (`strconv.ParseFloat: parsing "<number>": invalid syntax` or `... value out of range`),
// "unhandled size name: <unit in lower case>", "too large: <text>" for 2^64 bytes or more.
// A fractional byte count is truncated.
Result<uint64_t> ParseBytes(std::string_view text);
Result<uint64_t> ParseMemoryBytes(std::string_view text);

}  // namespace tarvex::common::humanize
