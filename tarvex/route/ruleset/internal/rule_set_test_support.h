/*
 * Lets rule-set tests write a source file, wait for a set to pick it up and ask whether a domain
 * matches. SourceOf makes the text, WriteFile puts it in place, and Eventually polls a predicate,
 * such as one built on Matches, while other threads work. Lines serves as the logger, so tests can
 * look for messages that a set logs instead of returning.
 */
#pragma once

// Test support for the rule sets: a logger that keeps its lines, domain matches, source files
// and a wait for a condition.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tarvex/common/io_pool.h"
#include "tarvex/common/service_registry.h"
#include "tarvex/common/tvx/rule_set_writer_test_support.h"
#include "tarvex/common/tvx/succinct_set.h"
#include "tarvex/experimental/cachefile/cache_file.h"
#include "tarvex/log/file_service.h"
#include "tarvex/route/ruleset/router_test_support.h"
#include "tarvex/testing/files_test_support.h"
#include "tarvex/testing/process_test_support.h"
#include "tarvex/route/ruleset/rule_set.h"

namespace tarvex::route::ruleset::testing {

using namespace std::chrono_literals;
using tarvex::testing::TempDir;

// Keeps lines from any thread.
class Lines final : public log::ContextLogger {
 public:
  // The gate is static because the base constructor takes its address before any member of this
  // class exists.
  Lines() : log::ContextLogger(&Gate()) {}
  std::vector<std::string> Snapshot() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool Has(const std::string& text) {
    // Searches a copy, so mu_ is not held during the search.
    for (const auto& l : Snapshot()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 protected:
  void Write(const Context*, log::Level, std::string message) override {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(message));
  }

 private:
  static const std::atomic<int>& Gate() {
    static std::atomic<int> gate{log::kLevelTrace};
    return gate;
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

inline adapter::InboundContext ToDomain(std::string domain) {
  adapter::InboundContext m;
  m.network = "tcp";
  m.destination = Destination(std::move(domain), 443);
  return m;
}

inline bool Matches(adapter::RuleSet& set, const std::string& domain) {
  auto m = ToDomain(domain);
  return set.Match(m);
}

inline void WriteFile(const std::string& path, const std::string& text) {
  // Written beside and renamed, as editors and downloaders replace files.
  std::ofstream(path + ".tmp", std::ios::binary) << text;
  // The temporary stream was flushed and closed at the end of the statement above, so a complete
  // file is moved.
  std::filesystem::rename(path + ".tmp", path);
}

// The text holds a comment on purpose of form: a decoder must accept comments to read it.
inline std::string SourceOf(const std::string& domain) {
  return "{\n  // rules\n  \"version\": 2,\n  \"rules\": [{\"domain\": [\"" + domain + "\"]}]\n}\n";
}

template <class P>
inline bool Eventually(P predicate, std::chrono::milliseconds limit = 3s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (predicate()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last check after the limit, for a condition that came true during the final sleep.
  return predicate();
}

inline option::RuleSet Entry(std::string type, std::string format = "") {
  option::RuleSet o;
  o.type = std::move(type);
  o.tag = "t";
  o.format = std::move(format);
  return o;
}

}  // namespace tarvex::route::ruleset::testing
