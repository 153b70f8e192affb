/*
 * Turns a profile text into checked engine JSON by trying one format after another. JSON is read
 * first, from a copy without comments; share links and Clash YAML are read from the text as given.
 * JSON and Clash results go as text through PatchConfig, links as a record straight to
 * PatchOptions, where the paths meet. There tasks patch the placeholders in a shared record under
 * one mutex, and the engine then checks a copy while the text is written. Saving a configuration
 * and guarding an operation stand apart from this path.
 */
#include "core/v2/config/parse/parse.h"

#include <execinfo.h>
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "core/parlox/parlox.h"
#include "core/v2/config/parse/clash.h"
#include "core/v2/config/warp.h"
#include "core/v2/sensitivelog/text.h"
#include "tarvex/common/private_file.h"
#include "tarvex/common/task_group.h"
#include "tarvex/experimental/facade/facade.h"

namespace core::v2::config::parse {

namespace {

using tarvex::Error;
using tarvex::Ok;
using tarvex::Result;
using tarvex::Status;
using tarvex::option::Json;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

// Where the first JSON value of `text` ends (after leading blanks): the matching bracket of an
// object or array, the closing quote of a text, or the end of a bare word. The value itself is
// checked by the JSON reader afterwards.
size_t EndOfFirstValue(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  if (i == text.size()) return i;
  const char first = text[i];
  if (first == '{' || first == '[') {
    // Both bracket kinds share one count, so `[}` ends after two characters and the JSON reader is
    // left to refuse it. For `{"a":[1]} x` the depth runs 1, 2, 1, 0 and the value ends after nine
    // characters.
    int depth = 0;
    for (; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '"') {
        // Brackets inside a quoted text must not count, and a backslash skips the next character
        // so that `\"` does not end the text. The loop stops on the closing quote, which the outer
        // step then passes.
        for (++i; i < text.size() && text[i] != '"'; ++i)
          if (text[i] == '\\') ++i;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return text.size();
  }
  if (first == '"') {
    for (++i; i < text.size() && text[i] != '"'; ++i)
      if (text[i] == '\\') ++i;
    // With no closing quote `i` can stand at or past the end; the minimum keeps the later `substr`
    // in range.
    return std::min(i + 1, text.size());
  }
  while (i < text.size() && !IsSpace(text[i]) && std::string_view(",:[]{}\"").find(text[i]) ==
                                                     std::string_view::npos) {
    ++i;
  }
  return i;
}

// `rest` is a view into the text given to DecodeFirst, so that text must outlive this value.
struct Decoded {
  Result<Json> first;
  std::string_view rest;
};

Decoded DecodeFirst(std::string_view filtered) {
  const size_t end = EndOfFirstValue(filtered);
  return {tarvex::option::ParseJson(filtered.substr(0, end)), filtered.substr(end)};
}

// A missing, non-text or empty `type` counts as none. This decides whether an object with
// `version` and `proxies` is one outbound or a panel subscription.
bool HasNonEmptyType(const Json& object) {
  auto it = object.find("type");
  return it != object.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

// Needs `doc.proxies` to be present, since it is dereferenced unchecked. The upgrade flags come
// from a second reading of the same text and are matched to the proxies by position.
Result<std::string> FromClash(std::string_view content, const ClashDocument& doc,
                              const QuarnVPNOptions& options, const BuildSettings& settings) {
  auto flags = ReadHttpUpgradeFlags(content);
  if (!flags.ok()) return Error::New("[ClashParser] invalid HTTPUpgrade flag");
  const std::vector<Json>& proxies = *doc.proxies;
  for (size_t i = 0; i < proxies.size(); ++i) {
    auto text = [&](const char* key) {
      auto it = proxies[i].find(key);
      return it != proxies[i].end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string type = text("type");
    // The flag counts only with `network: ws` on these three types; a vless proxy over grpc with
    // the flag set goes on to the conversion.
    if (text("network") == "ws" && (type == "vless" || type == "vmess" || type == "trojan") &&
        i < flags->size() && (*flags)[i]) {
      return Error::New("unsupported Clash transport: httpupgrade; use URI or Tarvex format");
    }
  }
  if (proxies.empty()) return Error::New("[ClashParser] no outbounds found");
  ConvertedProxies converted = ConvertClashProxies(proxies);
  // One proxy that cannot be converted fails the whole list, although the converter also returns
  // the outbounds of the others.
  if (converted.error) return Error::Wrap("[ClashParser] converting clash to Tarvex error", converted.error);
  auto placed = PlaceClashOutbounds(kSkeletonConfig, converted.outbounds);
  if (!placed.ok()) return Error::Wrap("[ClashParser] patching clash config error", placed.error());
  return PatchConfig(*placed, kClashParser, options, settings);
}

}  // namespace

namespace internal {

// One pass over the text, with quoted texts copied whole. Line breaks inside comments are kept
// too, so the result has as many lines as the input.
std::string StripComments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"' || c == '\'') {
      const size_t start = i++;
      while (i < text.size() && text[i] != c) i += text[i] == '\\' ? 2 : 1;
      i = std::min(i + 1, text.size());
      out.append(text.substr(start, i - start));
    } else if (c == '#' || (c == '/' && i + 1 < text.size() && text[i + 1] == '/')) {
      while (i < text.size() && text[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      size_t close = text.find("*/", i + 2);
      const size_t stop = close == std::string_view::npos ? text.size() : close;
      for (size_t j = i + 2; j < stop; ++j)
        if (text[j] == '\n') out.push_back('\n');
      i = close == std::string_view::npos ? text.size() : close + 2;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

}  // namespace internal

// The file is read before the folder changes, since a relative `path` would otherwise be looked up
// from the new folder. The current directory belongs to the whole process, so other threads see
// the change too.
Result<std::string> ParseConfig(const std::string& path, const BuildSettings& settings) {
  auto content = tarvex::option::ReadDocumentFile(path);
  std::error_code ignored;
  std::filesystem::current_path(std::filesystem::path(path).parent_path().empty()
                                    ? std::filesystem::path(".")
                                    : std::filesystem::path(path).parent_path(),
                                ignored);
  if (!content.ok()) return content.error();
  return ParseConfigContent(*content, nullptr, false, settings);
}

namespace {

Result<std::string> DetectAndConvert(std::string_view content, const QuarnVPNOptions* given,
                                     bool full_config, const BuildSettings& settings) {
  const QuarnVPNOptions defaults = given == nullptr ? DefaultQuarnVPNOptions() : QuarnVPNOptions{};
  const QuarnVPNOptions& options = given == nullptr ? defaults : *given;
  PrintStdout("Convert using json\n");
  // The filter serves JSON alone: it would cut a share link at its `//`, so the later attempts
  // read `content`.
  const std::string filtered = internal::StripComments(content);
  Decoded decoded = DecodeFirst(filtered);
  std::optional<Error> json_failure;
  if (decoded.first.ok()) {
    // Leftovers after a good first value end the detection here, without a turn for the other
    // formats.
    if (!Trim(decoded.rest).empty()) {
      auto second = tarvex::option::ParseJson(decoded.rest);
      if (second.ok()) return Error::New("[TarvexParser] invalid JSON: multiple top-level values");
      return Error::Wrap("[TarvexParser] invalid JSON", second.error());
    }
    Json& value = *decoded.first;
    Json shaped = Json::object();
    if (value.is_object()) {
      auto outbounds = value.find("outbounds");
      // A null `outbounds` counts as absent, so such an object can end up wrapped as a single
      // outbound below.
      if (outbounds != value.end() && !outbounds->is_null()) {
        if (full_config || options.enable_full_config) {
          shaped = std::move(value);
        } else {
          shaped["outbounds"] = std::move(*outbounds);
        }
      } else if (value.contains("version") && value.contains("proxies") && !HasNonEmptyType(value)) {
        return Error::New("unsupported panel subscription format: version/proxies");
      } else {
        shaped["outbounds"] = Json::array({std::move(value)});
      }
    } else if (value.is_array()) {
      shaped["outbounds"] = std::move(value);
    } else {
      return Error::New("[TarvexParser] Incorrect Json Format");
    }
    return PatchConfig(tarvex::option::DumpJson(shaped, 2), kTarvexParser, options, settings);
  }
  // A leading bracket marks the text as broken JSON: its error is kept and links are not tried.
  // Clash still gets a turn, since a YAML flow mapping also starts with `{`; if that fails too,
  // the JSON error is returned.
  const std::string_view trimmed = Trim(content);
  if (trimmed.starts_with('{') || trimmed.starts_with('[')) {
    json_failure = Error::Wrap("[TarvexParser] invalid JSON", decoded.first.error());
  } else {
    // A failed link reading is dropped and Clash is tried next; once links were read, the outcome
    // of PatchOptions is final.
    auto links = parlox::Ray2TarvexOptions(content, options.use_xray_core_when_possible);
    if (links.ok()) return internal::PatchOptions(std::move(*links), kV2rayParser, options, settings);
  }
  PrintStdout("Convert using clash\n");
  auto doc = ReadClashDocument(content);
  if (doc.ok() && doc->proxies) {
    auto clash = FromClash(content, *doc, options, settings);
    if (clash.ok() || !json_failure) return clash;
  }
  if (json_failure) return *json_failure;
  return Error::New("unable to determine config format");
}

}  // namespace

Result<std::string> ParseConfigContent(std::string_view content, const QuarnVPNOptions* options,
                                       bool full_config, const BuildSettings& settings) {
  try {
    return DetectAndConvert(content, options, full_config, settings);
  } catch (const std::exception& e) {  // never past the package
    return Error::New(std::string("parse configuration: ") + e.what());
  }
}

Result<tarvex::option::Options> ParseConfigContentToOptions(std::string_view content,
                                                            const QuarnVPNOptions* options,
                                                            bool full_config,
                                                            const BuildSettings& settings) {
  TVX_ASSIGN_OR_RETURN(std::string json, ParseConfigContent(content, options, full_config, settings));
  return tarvex::option::ParseOptions(json);
}

Result<std::string> PatchConfig(std::string_view json, std::string_view name,
                                const QuarnVPNOptions& options, const BuildSettings& settings) {
  auto parsed = tarvex::option::ParseOptions(json);
  // This error has the TarvexParser prefix whatever `name` is; `name` appears from PatchOptions
  // on.
  if (!parsed.ok()) return Error::Wrap("[TarvexParser] unmarshal error", parsed.error());
  return internal::PatchOptions(std::move(*parsed), name, options, settings);
}

namespace internal {

Result<std::string> PatchOptions(tarvex::option::Options record, std::string_view name,
                                 const QuarnVPNOptions& options, const BuildSettings& settings) {
  const std::string prefix = "[" + std::string(name) + "]";
  if (record.outbounds.empty()) return Error::New(prefix + " no outbounds found");

  // Outside a build the patch only turns placeholders into outbounds and reads no option, so
  // only placeholders get a task. Results stay at their outbound's position.
  (void)options;
  // Guards `first_failure` and the writes into `record`. The tasks refer to these locals, so they
  // have to be finished when `group.Run` returns.
  std::mutex mutex;
  std::optional<Error> first_failure;
  tarvex::common::TaskGroup group;
  group.Concurrency(2);
  for (size_t i = 0; i < record.outbounds.size(); ++i) {
    if (record.outbounds[i].type != "custom") continue;
    group.Append([&, i](const tarvex::Context&) -> Status {
      // The patch works on a copy and outside the lock, so two can run side by side and a failed
      // one leaves the record's outbound as it was.
      tarvex::option::Outbound copy = record.outbounds[i];
      Status patched = PatchWarp(copy, nullptr, false, settings);
      std::lock_guard lock(mutex);
      if (!patched.ok()) {
        if (!first_failure) {
          first_failure = Error::New(record.outbounds[i].tag + ": " +
                                     Error::Wrap("[Warp] patch warp error", patched.error()).message());
        }
      } else {
        record.outbounds[i] = std::move(copy);
      }
      return Ok();  // a failure does not stop the others
    });
  }
  Status ran = group.Run(tarvex::Context::Background());
  // The tasks report success even after a failed patch, so that failure is looked up here; `ran`
  // covers the group's own failures.
  if (first_failure) return *first_failure;
  if (!ran.ok()) return ran.error();

  // The engine checks a copy of the record while the text is written: reading the text back
  // would give the same record.
  Status checked;
  std::thread check;
  try {
    // The copy is captured before the thread starts, so the check and the writing below do not
    // share a record.
    check = std::thread([&checked, copy = record]() mutable {
      checked = tarvex::experimental::facade::CheckConfig(std::move(copy));
    });
  } catch (const std::system_error&) {
    checked = tarvex::experimental::facade::CheckConfig(record);  // no thread to spare
  }
  auto written = tarvex::option::WriteOptions(record, 2, {.escape_html = true});
  // The join must precede the returns and the reading of `checked`: destroying a joinable
  // std::thread ends the process.
  if (check.joinable()) check.join();
  if (!written.ok()) return Error::Wrap(prefix + " marshal error", written.error());
  if (!checked.ok()) return Error::Wrap(prefix + " invalid Tarvex config", checked.error());
  return std::move(*written);
}

}  // namespace internal

Result<std::string> ValidateResult(std::string_view json, std::string_view name) {
  Status checked = tarvex::experimental::facade::CheckConfig(json);
  if (!checked.ok()) {
    return Error::Wrap("[" + std::string(name) + "] invalid Tarvex config", checked.error());
  }
  return std::string(json);
}

Result<std::string> ToJson(const tarvex::option::Options& options) {
  auto text = tarvex::option::WriteOptions(options, 2, {.escape_html = true});
  if (!text.ok()) {
    PrintStdout("Configuration encoding failed: " + sensitivelog::Text(text.error().message()) + "\n");
    return text.error();
  }
  text->push_back('\n');
  return text;
}

// Encoding comes first, so options that cannot be written as JSON leave an existing file
// untouched. A relative path is resolved from the current directory, which ParseConfig changes.
Status SaveCurrentConfig(const std::string& path, const tarvex::option::Options& options) {
  TVX_ASSIGN_OR_RETURN(std::string text, ToJson(options));
  std::error_code resolved;
  std::filesystem::path absolute = std::filesystem::absolute(path, resolved);
  PrintStdout("Saving config to " + absolute.string() + " " +
              (resolved ? resolved.message() : std::string("<nil>")) + "\n");
  if (resolved) return Error::FromCode(resolved);
  return tarvex::common::WritePrivateFile(absolute.string(), text);
}

void DeferPanicToError(std::string_view name, const std::function<void()>& operation,
                       const std::function<void(const Error&)>& report,
                       std::chrono::milliseconds wait,
                       const std::function<void(std::chrono::milliseconds)>& sleep) {
  std::string what;
  try {
    operation();
    return;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    // A thrown value not derived from std::exception, such as an int, has no text to ask for.
    what = "unknown exception";
  }
  // The stack of the catching task (the throwing frames are gone by now).
  void* frames[64];
  const int count = ::backtrace(frames, 64);
  std::string stack;
  // backtrace_symbols returns one allocated block, so a single `free` releases all its strings; on
  // null the stack text stays empty.
  if (char** symbols = ::backtrace_symbols(frames, count)) {
    for (int i = 0; i < count; ++i) (stack += symbols[i]) += '\n';
    std::free(symbols);
  }
  if (report) report(Error::New(std::string(name) + " panic: " + sensitivelog::Text(what) + "\n" + stack));
  if (sleep) {
    sleep(wait);
  } else {
    std::this_thread::sleep_for(wait);
  }
}

}  // namespace core::v2::config::parse
