#pragma once

// Rule sets: named lists of headless rules that route and DNS rules refer to by tag.
//
//   inline  rules given in the options
//   local   rules read from a file ("binary" or "source" format), reloaded when the file
//           changes (its folder is watched; a reload runs once no change has come for 100 ms)
//   remote  rules downloaded over HTTP through an outbound, kept in the engine cache file
//           between runs and refreshed periodically with entity tags
//
// A reload or refresh builds the whole new list first and publishes it in one atomic swap:
// matching never waits and sees either the old rules or the new ones. A failed reload keeps the
// previous rules and metadata.
//
// Files and downloads are outside input: a local file larger than `kMaxRuleSetFileBytes` is
// refused, and a download must answer within `DownloadLimits::total_timeout` with a body of at
// most `DownloadLimits::max_body_bytes`.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "tarvex/adapter/http_start_context.h"
#include "tarvex/adapter/router.h"
#include "tarvex/adapter/rule.h"
#include "tarvex/common/context.h"
#include "tarvex/common/error.h"
#include "tarvex/log/logger.h"
#include "tarvex/option/rule.h"

namespace tarvex::route::ruleset {

inline constexpr size_t kMaxRuleSetFileBytes = size_t{64} << 20;

struct DownloadLimits {
  // The whole request, connection and body included.
  std::chrono::milliseconds total_timeout = std::chrono::seconds(60);
  size_t max_body_bytes = kMaxRuleSetFileBytes;
};
// The limits in force for every later download (tests shorten them).
DownloadLimits GetDownloadLimits();
void SetDownloadLimits(DownloadLimits limits);

// By `options.type`: "", "inline" and "local" build a local set, "remote" a remote one, anything
// else fails with "unknown rule-set type: <type>". `ctx` carries the engine's services (the
// file service for the base directory, the cache file, the pause manager, the I/O pool).
Result<std::shared_ptr<adapter::RuleSet>> NewRuleSet(const Context& ctx, adapter::Router* router,
                                                     std::shared_ptr<log::ContextLogger> logger,
                                                     const option::RuleSet& options);
// Errors: "empty inline rule-set", "unknown rule-set format: ", "unknown rule-set version: ",
// "parse rule_set.rules.[<i>]", file and watcher errors.
Result<std::shared_ptr<adapter::RuleSet>> NewLocalRuleSet(
    const Context& ctx, adapter::Router* router, std::shared_ptr<log::ContextLogger> logger,
    const option::RuleSet& options);
// Never fails.
std::shared_ptr<adapter::RuleSet> NewRemoteRuleSet(const Context& ctx, adapter::Router* router,
                                                   std::shared_ptr<log::ContextLogger> logger,
                                                   const option::RuleSet& options);

// The factory of the download clients that rule sets starting together share (one per detour),
// made with the download limits; the router's `http_client_factory`.
adapter::HTTPClientFactory DownloadClientFactory();

// The source format: comments removed ("#" and "//" to the end of the line, "/* ... */", none
// inside quoted texts; line breaks stay), then a `PlainRuleSetCompat` document. A syntax error
// reads "<decoder message>: row <r>, column <c>", counted in the full text.
std::string RemoveComments(std::string_view text);
Result<option::PlainRuleSetCompat> DecodeSource(std::string_view text);

}  // namespace tarvex::route::ruleset
