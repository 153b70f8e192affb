#pragma once

// Profile texts to engine configuration JSON. A text is tried as engine JSON (with `#`, `//`
// and `/* */` comments), then as share links, then as a Clash YAML proxy list; every outbound
// gets the WARP patch, and the result is proven by building (not starting) an engine from it.
//
//   auto json = ParseConfigContent(text, &options, /*full_config=*/false);
//   auto options = ParseConfigContentToOptions(text, nullptr, false);
//
// Errors begin with the path's name in square brackets ("[TarvexParser] ...", "[V2rayParser]
// ...", "[ClashParser] ..."). Progress lines ("Convert using json", "Convert using clash") go
// to standard output, and so does what the engine prints while it is built.
//
// Also here: the current configuration's file (`SaveCurrentConfig`), engine options as JSON
// text (`ToJson`), and the guard that turns an exception of a core operation into its error
// (`DeferPanicToError`).

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "core/v2/config/build.h"
#include "core/v2/config/quarnvpn_options.h"
#include "tarvex/common/error.h"
#include "tarvex/option/options.h"

namespace core::v2::config::parse {

// Path names inside error texts.
inline constexpr char kTarvexParser[] = "TarvexParser";
inline constexpr char kV2rayParser[] = "V2rayParser";
inline constexpr char kClashParser[] = "ClashParser";

// Reads the file, then makes its folder the current directory (also when the read failed; a
// failing change is ignored). A read error is returned as it is.
tarvex::Result<std::string> ParseConfig(const std::string& path,
                                        const BuildSettings& settings = DefaultBuildSettings());

// The detection and conversion. Without options the defaults are used; `full_config` (or
// `enable-full-config`) keeps a JSON profile's other sections beside its outbounds.
tarvex::Result<std::string> ParseConfigContent(std::string_view content,
                                               const QuarnVPNOptions* options, bool full_config,
                                               const BuildSettings& settings = DefaultBuildSettings());

// ParseConfigContent read back into engine options.
tarvex::Result<tarvex::option::Options> ParseConfigContentToOptions(
    std::string_view content, const QuarnVPNOptions* options, bool full_config,
    const BuildSettings& settings = DefaultBuildSettings());

// The common tail: reads the JSON strictly, patches each outbound for WARP (two at a time;
// results kept by position, so outbounds that share a tag stay apart; the first failure in time
// is the error: "<tag>: [Warp] patch warp error: ..."), writes it indented with <, >, &
// escaped, and validates it.
tarvex::Result<std::string> PatchConfig(std::string_view json, std::string_view name,
                                        const QuarnVPNOptions& options,
                                        const BuildSettings& settings = DefaultBuildSettings());

// `json` when the engine accepts it, else "[<name>] invalid Tarvex config: <cause>".
tarvex::Result<std::string> ValidateResult(std::string_view json, std::string_view name);

// Writes ToJson of `options` to `path` (made absolute) for its owner only: 0600, in folders
// made 0700, replaced whole. Prints "Saving config to <path> <nil>" on standard output.
tarvex::Status SaveCurrentConfig(const std::string& path, const tarvex::option::Options& options);

// Indented by two spaces, <, > and & escaped, one final line break.
tarvex::Result<std::string> ToJson(const tarvex::option::Options& options);

// Runs `operation`. An exception escaping it becomes the error "<name> panic: <what, filtered>
// \n<stack>" handed to `report`; then the call waits `wait` (through `sleep`, the thread's own
// sleep when empty) before it returns. Nothing happens after a normal end.
void DeferPanicToError(std::string_view name, const std::function<void()>& operation,
                       const std::function<void(const tarvex::Error&)>& report,
                       std::chrono::milliseconds wait = std::chrono::seconds(5),
                       const std::function<void(std::chrono::milliseconds)>& sleep = {});

namespace internal {
// PatchConfig of a record already read (its text would read back to the same record).
tarvex::Result<std::string> PatchOptions(tarvex::option::Options record, std::string_view name,
                                         const QuarnVPNOptions& options,
                                         const BuildSettings& settings);

// The comment filter: outside double- and single-quoted texts, `#` and `//` to the end of the
// line and `/*` to `*/` are removed (line breaks stay); quoted texts pass with their escapes.
std::string StripComments(std::string_view text);
}  // namespace internal

}  // namespace core::v2::config::parse
