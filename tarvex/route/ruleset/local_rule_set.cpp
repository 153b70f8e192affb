// Inline and local rule sets.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tarvex/common/service_registry.h"
#include "tarvex/log/file_service.h"
#include "tarvex/route/ruleset/internal/file_watcher.h"
#include "tarvex/route/ruleset/internal/rule_list.h"
#include "tarvex/route/ruleset/rule_set.h"

namespace tarvex::route::ruleset {
namespace {

// Reads at most kMaxRuleSetFileBytes. The fstat check refuses a big file before a byte is read,
// and the running total in the loop covers files that grow meanwhile or report no useful size,
// such as pipes.
Result<std::vector<uint8_t>> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::New("open " + path + ": " + std::strerror(errno));
  std::vector<uint8_t> data;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > static_cast<off_t>(kMaxRuleSetFileBytes)) {
    ::close(fd);
    return Error::New("read " + path + ": file larger than " +
                      std::to_string(kMaxRuleSetFileBytes) + " bytes");
  }
  uint8_t buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      // A signal interrupted the call before any data came, so it is simply repeated.
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Error::New("read " + path + ": " + std::strerror(err));
    }
    if (n == 0) break;
    // Checked before the append, so data never exceeds the limit; a file of exactly that size
    // still passes.
    if (data.size() + static_cast<size_t>(n) > kMaxRuleSetFileBytes) {
      ::close(fd);
      return Error::New("read " + path + ": file larger than " +
                        std::to_string(kMaxRuleSetFileBytes) + " bytes");
    }
    data.insert(data.end(), buf, buf + n);
  }
  ::close(fd);
  return data;
}

// A rule set given inline or read from a file and, for the local type, read again when the file
// changes. A shared_ptr must own it before WatchFile runs: otherwise weak_from_this yields an
// empty pointer and the watcher's callback does nothing.
class LocalRuleSet final : public internal::RuleListSet,
                           public std::enable_shared_from_this<LocalRuleSet> {
 public:
  LocalRuleSet(adapter::Router* router, std::shared_ptr<log::ContextLogger> logger, std::string tag,
               std::string format)
      : RuleListSet(router, std::move(logger), std::move(tag)), file_format_(std::move(format)) {}

  // A read or decode error returns before anything is published, so the rules in use stay.
  Status ReloadFile(const std::string& path) {
    TVX_ASSIGN_OR_RETURN(auto content, ReadWholeFile(path));
    return LoadContent(content, file_format_, /*allow_empty_format=*/true);
  }
  Status Reload(const std::vector<option::HeadlessRule>& rules) { return ReloadRules(rules); }

  Status WatchFile(const std::string& path) {
    // The watcher holds the set weakly: it lives inside the set and is closed before it.
    std::weak_ptr<LocalRuleSet> weak = weak_from_this();
    auto watcher = internal::FileWatcher::New(path, [weak](const std::string& changed) {
      // The lock keeps the set alive for the whole reload. If the other owners let go meanwhile,
      // the set and its watcher are destroyed here, on the watcher's own thread.
      auto self = weak.lock();
      if (!self) return;
      if (auto s = self->ReloadFile(changed); !s.ok()) {
        if (self->logger_) self->logger_->Error("reload rule-set ", self->tag_, ": ", s.error());
      }
    });
    if (!watcher.ok()) return watcher.error();
    watcher_ = std::move(*watcher);
    return Ok();
  }

  Status StartContext(const Context&, adapter::HTTPStartContext*) override {
    // Null for a set that is not watched. The inotify watch has existed since WatchFile, so
    // changes made before this point are queued and handled once the thread runs.
    if (watcher_) {
      if (auto s = watcher_->Start(); !s.ok() && logger_) {
        logger_->Error("watch rule-set file: ", s.error());
      }
    }
    return Ok();
  }
  Status PostStart() override { return Ok(); }
  adapter::RuleSetCallbackHandle RegisterCallback(adapter::RuleSetUpdateCallback) override {
    // Callbacks are not kept, so each registration gets 0 and there is nothing to remove.
    return 0;
  }
  void UnregisterCallback(adapter::RuleSetCallbackHandle) override {}
  Status Close() override {
    DropRules();
    return watcher_ ? watcher_->Close() : Ok();
  }

 private:
  const std::string file_format_;
  std::unique_ptr<internal::FileWatcher> watcher_;
};

}  // namespace

// Loads the rules at once, so an unreadable file or a bad rule fails the construction, not the
// start.
Result<std::shared_ptr<adapter::RuleSet>> NewLocalRuleSet(
    const Context& ctx, adapter::Router* router, std::shared_ptr<log::ContextLogger> logger,
    const option::RuleSet& options) {
  auto set = std::make_shared<LocalRuleSet>(router, std::move(logger), options.tag, options.format);
  if (options.type == option::kRuleSetTypeInline) {
    if (options.inline_options.rules.empty()) return Error::New("empty inline rule-set");
    TVX_RETURN_IF_ERROR(set->Reload(options.inline_options.rules));
    return std::shared_ptr<adapter::RuleSet>(set);
  }
  std::string path = options.local_options.path;
  if (auto files = ServiceFromContext<log::FileService>(ctx)) path = files->ResolvePath(path);
  TVX_RETURN_IF_ERROR(set->ReloadFile(path));
  if (options.type == option::kRuleSetTypeLocal) {
    // The watcher follows the very file that was read: the path resolved against the engine's
    // base directory, made absolute only when it is still relative.
    if (!path.empty() && path[0] != '/') {
      char cwd[4096];
      // In "/srv" the path "r/a.json" becomes "/srv/r/a.json"; if getcwd fails, the relative path
      // is used.
      if (::getcwd(cwd, sizeof(cwd)) != nullptr) path = std::string(cwd) + "/" + path;
    }
    TVX_RETURN_IF_ERROR(set->WatchFile(path));
  }
  return std::shared_ptr<adapter::RuleSet>(set);
}

}  // namespace tarvex::route::ruleset
