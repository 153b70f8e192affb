#pragma once

// Conversion helpers of the converter's tests: a text converted with its standard error caught,
// the outbounds of the result (checked to read back through the engine's options reader), and
// path lookups into them.

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/parlox/parlox.h"
#include "tarvex/option/codec.h"
#include "tarvex/option/options.h"

namespace core::parlox::testing {

using tarvex::option::Json;

struct Conversion {
  tarvex::Result<std::string> json;
  std::string stderr_text;
};

inline Conversion Convert(std::string_view text, bool use_xray = false) {
  ::testing::internal::CaptureStderr();
  auto json = Ray2Tarvex(text, use_xray);
  return {std::move(json), ::testing::internal::GetCapturedStderr()};
}

// The outbounds of a successful conversion; the text must read back through the engine's
// options reader and be written again unchanged.
inline Json Outbounds(const Conversion& c) {
  if (!c.json.ok()) {
    ADD_FAILURE() << c.json.error().message() << "\n" << c.stderr_text;
    return Json::array();
  }
  auto options = tarvex::option::ParseOptions(*c.json);
  EXPECT_TRUE(options.ok()) << (options.ok() ? "" : options.error().message()) << "\n" << *c.json;
  if (options.ok()) {
    auto again = tarvex::option::WriteOptions(*options, 2);
    EXPECT_TRUE(again.ok() && *again == *c.json);
  }
  auto tree = tarvex::option::ParseJson(*c.json);
  return tree.ok() ? (*tree)["outbounds"] : Json::array();
}

inline Json One(std::string_view link, bool use_xray = false) {
  Json list = Outbounds(Convert(link, use_xray));
  return list.size() == 1 ? list[0] : Json::object();
}

inline std::string Str(const Json& j, std::initializer_list<const char*> path) {
  const Json* at = &j;
  for (const char* key : path) {
    if (!at->is_object() || !at->contains(key)) return "<absent>";
    at = &(*at)[key];
  }
  return at->is_string() ? at->get<std::string>() : at->dump();
}

inline std::vector<std::string> Tags(const Json& list) {
  std::vector<std::string> tags;
  for (const auto& o : list) tags.push_back(o.value("tag", ""));
  return tags;
}

}  // namespace core::parlox::testing
