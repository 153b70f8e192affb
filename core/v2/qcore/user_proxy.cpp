/*
 * Points the user's proxy settings at a local port and puts the earlier ones back, also after a
 * process that ended in between. The session saves the settings it found in a journal before it
 * changes them, and removes the journal only after a verified restore, so a journal on disk means
 * that a restore is still owed. PrepareUserProxy settles such a debt and picks the port;
 * StartWithPlatformHelper enables the session once the core and the helper have started. The
 * session is shared through a registry, and its own mutex guards the state in memory.
 */
#include "core/v2/qcore/user_proxy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <any>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/v2/qcore/data_protection.h"
#include "core/v2/qcore/platform_helper.h"
#include "tarvex/common/base64/base64.h"
#include "tarvex/common/settings/file_store.h"
#include "tarvex/common/settings/gsettings_store.h"
#include "tarvex/experimental/facade/commandclient/command_client.h"
#include "tarvex/option/inbound_records.h"

namespace core::v2::qcore {
namespace {

using tarvex::Error;
using tarvex::Ok;
using tarvex::Result;
using tarvex::Status;
using tarvex::common::settings::SettingsSnapshot;
using tarvex::common::settings::SystemProxySettings;
using Json = nlohmann::json;

// 1,048,576 bytes, counted on the journal as stored, before its protection is taken off.
constexpr size_t kMaxJournalSize = 1 << 20;

// Guards PolicyPath, whose text may be replaced while another thread is about to read the policy.
std::mutex& PolicyMu() {
  static std::mutex mu;
  return mu;
}
std::string& PolicyPath() {
  static std::string path = "/etc/quarnvpn/policy.conf";
  return path;
}

// Takes errno as it stands on entry, so build the error before a cleanup call such as close, as
// ReadJournal does.
Error Errno(const std::string& what) {
  return Error::FromCode(std::error_code(errno, std::generic_category()), what);
}

// Three general names and two for each of four protocols make eleven, and DecodeProxyJournal
// accepts a journal for this store only with exactly these.
const std::vector<std::string>& GSettingsNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n = {"mode", "autoconfig-url", "ignore-hosts"};
    for (const char* p : {"http", "https", "ftp", "socks"}) {
      n.push_back(std::string(p) + ".host");
      n.push_back(std::string(p) + ".port");
    }
    return n;
  }();
  return names;
}
const std::vector<std::string>& FileNames() {
  static const std::vector<std::string> names = {"Flags", "ProxyServer", "ProxyOverride",
                                                 "AutoConfigURL"};
  return names;
}

// The file store always writes every value; its defaults stand for "absent".
std::string FileDefault(const std::string& name) { return name == "Flags" ? "1" : ""; }
uint32_t FileKind(const std::string& name) {
  return name == "Flags" ? kRawKindNumber : kRawKindText;
}

// Whether the process `pid` still runs (a zombie counts as ended).
Result<bool> ProcessAlive(uint32_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  std::ifstream in(path);
  if (!in) {
    // A missing entry, or one that went away meanwhile, means that the process has ended. Other
    // failures are errors, so that an owner that cannot be checked is not taken for dead.
    if (errno == ENOENT || errno == ESRCH) return false;
    return Error::New("cannot verify recovery snapshot owner");
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may hold spaces or a ')' of its own, so the last
  // ')' counts. In "42 (a) b) S 1" the state letter S is two characters after it.
  size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) {
    return Error::New("cannot verify recovery snapshot owner");
  }
  char state = text[close + 2];
  return state != 'Z' && state != 'X';
}

// Reads one member into `out` only when its JSON type matches and the number fits T; on false
// `out` keeps its value. A plain get would convert without a word: for a uint32_t, 4294967296
// would become 0 and 1.5 would become 1.
template <class T>
bool Take(const Json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end()) return false;
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return false;
  } else {
    if (!it->is_number_integer() && !it->is_number_unsigned()) return false;
    // The parser stores integers from 0 up as unsigned, so parsed text reaches the signed branch
    // below with negative numbers only. For an unsigned T the minimum there is 0, which refuses
    // -1.
    if (it->is_number_unsigned()) {
      uint64_t v = it->get<uint64_t>();
      if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
      out = static_cast<T>(v);
      return true;
    }
    int64_t v = it->get<int64_t>();
    if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        (v > 0 && static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<T>::max()))) {
      return false;
    }
    out = static_cast<T>(v);
    return true;
  }
  out = it->get<T>();
  return true;
}

}  // namespace

Error StepError(std::string_view step) {
  return Error::New("Windows system proxy: " + std::string(step) +
                    " failed; previous settings retained for recovery");
}

Result<std::string> ProxyEndpoint(uint16_t port) {
  if (port == 0) return Error::New("Windows system proxy: runtime port is zero");
  return "127.0.0.1:" + std::to_string(port);
}

// The comparison runs one way: values named in desired.Raw must match, and others in `actual` may
// be anything. A name missing from `actual` counts as the blank value that Desired uses for
// "absent".
bool MatchesActiveProxy(const UserProxyState& actual, const UserProxyState& desired) {
  if (actual.Flags != desired.Flags || actual.Server != desired.Server ||
      actual.Bypass != desired.Bypass || actual.PAC != desired.PAC) {
    return false;
  }
  for (const auto& [name, want] : desired.Raw) {
    auto it = actual.Raw.find(name);
    const ProxyRegistryValue have = it == actual.Raw.end() ? ProxyRegistryValue{} : it->second;
    if (!(have == want)) return false;
  }
  return true;
}

void SetUserProxyPolicyPath(std::string path) {
  std::lock_guard lock(PolicyMu());
  PolicyPath() = std::move(path);
}

// A missing file, a missing key or a nonzero number permits changes; 0, a value that is not a
// number or a file that cannot be opened gives an error. The first line with the key and a '='
// decides. Both Read and Write ask here, so a policy set while the proxy is on also stops the
// restore, and the journal then stays for a later try.
Status UserProxyPolicy() {
  std::string path;
  {
    std::lock_guard lock(PolicyMu());
    path = PolicyPath();
  }
  std::ifstream in(path);
  if (!in) {
    if (errno == ENOENT) return Ok();
    return Errno("proxy policy " + path);
  }
  std::string line;
  while (std::getline(in, line)) {
    constexpr std::string_view kKey = "ProxySettingsPerUser";
    std::string_view l = line;
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    if (l.substr(0, kKey.size()) != kKey) continue;
    l.remove_prefix(kKey.size());
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    // A longer key such as "ProxySettingsPerUserX" passes the prefix test above but has no '=' at
    // this point, so its line is skipped.
    if (l.empty() || l.front() != '=') continue;
    l.remove_prefix(1);
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    while (!l.empty() && (l.back() == ' ' || l.back() == '\t' || l.back() == '\r')) {
      l.remove_suffix(1);
    }
    int64_t value = 0;
    auto [end, ec] = std::from_chars(l.data(), l.data() + l.size(), value);
    // The number must fill the rest of the line: "1 # note" is an error and is not read as 1.
    if (ec != std::errc() || end != l.data() + l.size()) {
      return Error::New("proxy policy ProxySettingsPerUser is not a number");
    }
    if (value == 0) return Error::New("per-machine proxy policy");
    return Ok();
  }
  return Ok();
}

// Data goes out as base64, so that arbitrary bytes fit into JSON, and as null when empty, which
// DecodeProxyJournal turns back into an empty value. The replace handler keeps dump from throwing
// on text that is not valid UTF-8.
std::string EncodeProxyJournal(const ProxyJournal& journal) {
  Json raw = Json::object();
  for (const auto& [name, value] : journal.State.Raw) {
    raw[name] = {{"Exists", value.Exists},
                 {"Kind", value.Kind},
                 {"Data", value.Data.empty() ? Json(nullptr)
                                             : Json(tarvex::common::base64::Encode(value.Data))}};
  }
  Json j = {{"Version", journal.Version},
            {"OwnerPID", journal.OwnerPID},
            {"State",
             {{"Flags", journal.State.Flags},
              {"Server", journal.State.Server},
              {"Bypass", journal.State.Bypass},
              {"PAC", journal.State.PAC},
              {"Raw", raw}}}};
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<ProxyJournal> DecodeProxyJournal(std::string_view text,
                                        const std::vector<std::string>& names) {
  // With exceptions switched off, malformed text gives a discarded value, which is tested below.
  Json j = Json::parse(text.begin(), text.end(), nullptr, false);
  const Error bad = Error::New("recovery journal is not valid JSON");
  if (j.is_discarded() || !j.is_object()) return bad;
  ProxyJournal journal;
  auto state = j.find("State");
  if (!Take(j, "Version", journal.Version) || !Take(j, "OwnerPID", journal.OwnerPID) ||
      state == j.end() || !state->is_object()) {
    return bad;
  }
  UserProxyState& s = journal.State;
  auto raw = state->find("Raw");
  if (!Take(*state, "Flags", s.Flags) || !Take(*state, "Server", s.Server) ||
      !Take(*state, "Bypass", s.Bypass) || !Take(*state, "PAC", s.PAC) || raw == state->end() ||
      !raw->is_object()) {
    return bad;
  }
  for (const auto& [name, entry] : raw->items()) {
    ProxyRegistryValue value;
    if (!entry.is_object() || !Take(entry, "Exists", value.Exists) ||
        !Take(entry, "Kind", value.Kind)) {
      return bad;
    }
    auto data = entry.find("Data");
    if (data == entry.end()) return bad;
    if (data->is_string()) {
      auto decoded = tarvex::common::base64::Decode(data->get<std::string>());
      if (!decoded.ok()) return bad;
      value.Data = std::move(*decoded);
    } else if (!data->is_null()) {
      return bad;
    }
    s.Raw[name] = std::move(value);
  }
  // Equal counts here and the presence of each expected name below together rule out a stray name.
  // A journal of the file store, with four names, is thus refused when the settings live in
  // GSettings, and the reverse.
  if (journal.Version != 1 || s.Raw.size() != names.size()) {
    return Error::New("incomplete recovery journal");
  }
  for (const std::string& name : names) {
    if (s.Raw.find(name) == s.Raw.end()) return Error::New("incomplete recovery journal");
  }
  return journal;
}

// Members are initialised in their order of declaration. The type test reads settings_ and the
// choice of names reads gsettings_, so the class must keep declaring them in that order.
NativeUserProxy::NativeUserProxy(std::shared_ptr<SystemProxySettings> settings,
                                 std::string journal)
    : settings_(std::move(settings)),
      journal_(std::move(journal)),
      gsettings_(dynamic_cast<tarvex::common::settings::GSettingsSystemProxySettings*>(
                     settings_.get()) != nullptr),
      names_(gsettings_ ? GSettingsNames() : FileNames()) {}

// A journal that is already gone counts as removed, so a repeated restore does not fail here.
Status NativeUserProxy::Clear() {
  if (::unlink(journal_.c_str()) != 0 && errno != ENOENT) return Errno("remove " + journal_);
  return Ok();
}

// An empty optional means that there is no journal. One that cannot be read, unprotected or
// decoded is an error instead, which makes Enable stop before it touches the settings.
Result<std::optional<ProxyJournal>> NativeUserProxy::ReadJournal() {
  int fd = ::open(journal_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<ProxyJournal>();
    return Errno("open " + journal_);
  }
  std::string bytes;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error e = Errno("read " + journal_);
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
    // Tested after each chunk, so `bytes` exceeds the limit by one buffer of 8192 bytes at most.
    if (bytes.size() > kMaxJournalSize) {
      ::close(fd);
      return Error::New("recovery journal is too large");
    }
  }
  ::close(fd);
  TVX_ASSIGN_OR_RETURN(std::string json, ProtectProxyData(bytes, true));
  TVX_ASSIGN_OR_RETURN(ProxyJournal journal, DecodeProxyJournal(json, names_));
  return std::optional<ProxyJournal>(std::move(journal));
}

// A journal written by this process is accepted at once, which lets a new session take over after
// ResetUserProxySession. One from another process is accepted only when that process has ended;
// while it runs, its proxy may still be in use, and a restore would pull it away.
Result<std::optional<UserProxyState>> NativeUserProxy::Load() {
  TVX_ASSIGN_OR_RETURN(std::optional<ProxyJournal> journal, ReadJournal());
  if (!journal) return std::optional<UserProxyState>();
  if (journal->OwnerPID != static_cast<uint32_t>(::getpid())) {
    TVX_ASSIGN_OR_RETURN(bool alive, ProcessAlive(journal->OwnerPID));
    if (alive) return Error::New("recovery snapshot owner is still running");
  }
  return std::optional<UserProxyState>(std::move(journal->State));
}

Status NativeUserProxy::Notify() {
  using tarvex::common::settings::SettingsNotice;
  for (SettingsNotice n : {SettingsNotice::kSettingsChanged, SettingsNotice::kProxySettingsChanged,
                           SettingsNotice::kRefresh}) {
    TVX_RETURN_IF_ERROR(settings_->Notify(n));
  }
  return Ok();
}

// Joins two views of the store: the connection options from Query and the stored values from
// Snapshot. A name that the snapshot lacks is an error and not "absent", so a state that gets
// saved has all the names that decoding later demands.
Result<UserProxyState> NativeUserProxy::Read() {
  TVX_RETURN_IF_ERROR(UserProxyPolicy());
  TVX_ASSIGN_OR_RETURN(auto settings, settings_->Query());
  TVX_ASSIGN_OR_RETURN(SettingsSnapshot snapshot, settings_->Snapshot());
  UserProxyState state;
  state.Flags = settings.flags;
  state.Server = settings.proxy_server;
  state.Bypass = settings.proxy_override;
  state.PAC = settings.auto_config_url;
  for (const std::string& name : names_) {
    auto it = snapshot.find(name);
    if (it == snapshot.end()) return Error::New("proxy setting " + name + " was not read");
    ProxyRegistryValue value;
    if (gsettings_) {
      // "" for a key at its default, "=" and the value's text otherwise.
      if (!it->second.empty()) value = {true, kRawKindText, it->second.substr(1)};
    } else if (it->second != FileDefault(name)) {
      // A value equal to its default cannot be told from an absent one here: Flags "1" is read as
      // absent, and Write later puts "1" back for it.
      value = {true, FileKind(name), it->second};
    }
    state.Raw[name] = std::move(value);
  }
  return state;
}

Status NativeUserProxy::Write(const UserProxyState& state) {
  TVX_RETURN_IF_ERROR(UserProxyPolicy());
  tarvex::common::settings::PerConnectionOptions options;
  options.flags = state.Flags;
  options.proxy_server = state.Server;
  options.proxy_bypass = state.Bypass;
  options.auto_config_url = state.PAC;
  TVX_RETURN_IF_ERROR(settings_->SetPerConnectionOptions(options));
  // Then the stored values the state names are forced, so that a snapshot comes back exactly
  // and a value absent before is absent again.
  SettingsSnapshot forced;
  for (const std::string& name : names_) {
    auto it = state.Raw.find(name);
    // Names that the state leaves out are not forced and stay as the options call above left them.
    // A state from Read names all of them.
    if (it == state.Raw.end()) continue;
    const ProxyRegistryValue& v = it->second;
    if (gsettings_) {
      // The reverse of Read: the text 'manual' is stored as ='manual', and an absent value as an
      // empty string, which stands for the key's default.
      forced[name] = v.Exists ? "=" + v.Data : "";
    } else {
      forced[name] = v.Exists ? v.Data : FileDefault(name);
    }
  }
  if (forced.empty()) return Ok();
  return settings_->Restore(forced);
}

// Enable compares this state with what Read returns, both after activation and on a repeated call,
// so the texts must match the stored form to the character, quotes and spaces included.
UserProxyState NativeUserProxy::Desired(const std::string& endpoint) const {
  UserProxyState s;
  s.Flags = tarvex::common::settings::kProxyTypeDirect | tarvex::common::settings::kProxyTypeProxy;
  if (gsettings_) {
    // The desktop stores one host and port per protocol and no "<local>".
    size_t colon = endpoint.rfind(':');
    std::string host = endpoint.substr(0, colon);
    std::string port = endpoint.substr(colon + 1);
    s.Server = "http://" + endpoint;
    s.Bypass = "localhost;127.0.0.0/8;::1";
    s.Raw["mode"] = {true, kRawKindText, "'manual'"};
    s.Raw["ignore-hosts"] = {true, kRawKindText, "['localhost', '127.0.0.0/8', '::1']"};
    s.Raw["autoconfig-url"] = {};
    // The socks names are left out, so Write does not force them and MatchesActiveProxy does not
    // compare them.
    for (const char* p : {"http", "https", "ftp"}) {
      s.Raw[std::string(p) + ".host"] = {true, kRawKindText, "'" + host + "'"};
      s.Raw[std::string(p) + ".port"] = {true, kRawKindText, port};
    }
  } else {
    s.Server = endpoint;
    s.Bypass = "<local>";
    // The flags stand here as text and in s.Flags as a number, and both are compared after the
    // write, so change them together.
    s.Raw["Flags"] = {true, kRawKindNumber, "3"};
    s.Raw["ProxyServer"] = {true, kRawKindText, endpoint};
    s.Raw["ProxyOverride"] = {true, kRawKindText, "<local>"};
    s.Raw["AutoConfigURL"] = {};
  }
  return s;
}

Status NativeUserProxy::Save(const UserProxyState& state) {
  ProxyJournal journal{1, static_cast<uint32_t>(::getpid()), state};
  TVX_ASSIGN_OR_RETURN(std::string bytes, ProtectProxyData(EncodeProxyJournal(journal), false));
  std::filesystem::path folder = std::filesystem::path(journal_).parent_path();
  std::error_code ec;
  if (!folder.empty() && !std::filesystem::exists(folder, ec)) {
    std::filesystem::create_directories(folder, ec);
    if (ec) return Error::FromCode(ec, "create " + folder.string());
    ::chmod(folder.c_str(), 0700);
  }
  // O_EXCL makes this fail when a journal exists already, so a snapshot still owed to the user is
  // not overwritten. Restore and Clear have to come first.
  int fd = ::open(journal_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Errno("create " + journal_);
  Error write_error;
  size_t done = 0;
  // A write may take only part of the bytes or be interrupted by a signal, so the loop goes on
  // from `done`.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      write_error = Errno("write " + journal_);
      break;
    }
    done += static_cast<size_t>(n);
  }
  // The journal must have reached the disk before Enable changes a setting. The descriptor is
  // closed after a failure too, and both errors are reported together.
  if (!write_error && ::fsync(fd) != 0) write_error = Errno("flush " + journal_);
  Error close_error;
  if (::close(fd) != 0) close_error = Errno("close " + journal_);
  Error joined = JoinErrorLines(write_error, close_error);
  if (joined) return joined;
  return Ok();
}

// Two members hold the state: prior_ is the snapshot still to be put back, and endpoint_ is set
// only after a verified activation. A repeated call with the same port changes nothing and just
// checks that the settings still match; another port needs a Restore first.
Status UserProxySessionImpl::Enable(uint16_t port) {
  std::lock_guard lock(mu_);
  TVX_ASSIGN_OR_RETURN(std::string endpoint, ProxyEndpoint(port));
  UserProxyState desired = backend_->Desired(endpoint);
  if (!endpoint_.empty()) {
    if (endpoint != endpoint_) return StepError("port change while active");
    auto current = backend_->Read();
    if (!current.ok() || !MatchesActiveProxy(*current, desired)) {
      return StepError("active-state verification");
    }
    return Ok();
  }
  if (!prior_) {
    auto loaded = backend_->Load();
    if (!loaded.ok()) return StepError("recovery journal read");
    prior_ = std::move(*loaded);
  }
  // What an earlier run left behind is put back first. Otherwise the snapshot below would take
  // that run's proxy for the user's own setting, and Save would fail on the existing journal.
  if (prior_) TVX_RETURN_IF_ERROR(RestoreLocked());
  auto current = backend_->Read();
  if (!current.ok()) return StepError("snapshot");
  // Save comes before Write, so a crash in the middle of the switch leaves a journal from which
  // the next run can restore. prior_ is set only once that journal exists.
  if (!backend_->Save(*current).ok()) return StepError("durable snapshot");
  prior_ = std::move(*current);

  Status activated = backend_->Write(desired);
  if (activated.ok()) activated = backend_->Notify();
  if (activated.ok()) {
    // Calls that report success are not enough: the settings are read back and compared before the
    // session counts as active.
    auto after = backend_->Read();
    if (!after.ok()) {
      activated = after.error();
    } else if (!MatchesActiveProxy(*after, desired)) {
      activated = Error::New("effective settings mismatch");
    }
  }
  // The rollback uses the snapshot just taken. If it fails as well, its error is joined, and
  // prior_ and the journal remain for the next Enable or Restore.
  if (!activated.ok()) {
    Status restored = RestoreLocked();
    return JoinErrorLines(StepError("activation or verification"),
                     restored.ok() ? Error() : restored.error());
  }
  endpoint_ = std::move(endpoint);
  return Ok();
}

// Looks for a journal only when memory holds no snapshot. Without either there is nothing to do
// and the result is Ok, so it may be called at any time.
Status UserProxySessionImpl::Restore() {
  std::lock_guard lock(mu_);
  if (!prior_) {
    auto loaded = backend_->Load();
    if (!loaded.ok()) return StepError("recovery journal read");
    prior_ = std::move(*loaded);
  }
  return RestoreLocked();
}

// The caller holds mu_. A failed step returns with prior_ and endpoint_ unchanged, so the whole
// sequence can run again. The check uses full equality, unlike the one on activation, because the
// user's exact values must be back before the journal goes.
Status UserProxySessionImpl::RestoreLocked() {
  if (!prior_) return Ok();
  if (!backend_->Write(*prior_).ok()) return StepError("restore");
  if (!backend_->Notify().ok()) return StepError("restore notification");
  auto now = backend_->Read();
  if (!now.ok() || !(*now == *prior_)) return StepError("restore verification");
  if (!backend_->Clear().ok()) return StepError("journal removal");
  prior_.reset();
  endpoint_.clear();
  return Ok();
}

namespace {

struct SessionRegistry {
  std::mutex mu;
  // Shared with the handles, so a handle given out earlier keeps its session alive after a reset.
  std::shared_ptr<UserProxySessionImpl> session;
  std::function<Result<std::unique_ptr<UserProxyBackend>>(const std::string&)> factory;
};
SessionRegistry& Registry() {
  static SessionRegistry r;
  return r;
}

// The caller must hold the registry's lock, as the factory is read without taking it. A factory
// runs under that lock too and must not call the functions below that take it, or it would
// deadlock.
Result<std::unique_ptr<UserProxyBackend>> NewBackend(const std::string& journal) {
  auto& r = Registry();
  if (r.factory) return r.factory(journal);
  TVX_ASSIGN_OR_RETURN(auto settings, tarvex::common::settings::DefaultSystemProxySettings());
  return std::unique_ptr<UserProxyBackend>(
      std::make_unique<NativeUserProxy>(std::move(settings), journal));
}

// The handle the core keeps between a start and its stop.
class SessionHandle final : public UserProxySession {
 public:
  explicit SessionHandle(std::shared_ptr<UserProxySessionImpl> s) : s_(std::move(s)) {}
  Status Enable(uint16_t port) override { return s_->Enable(port); }
  Status Restore() override { return s_->Restore(); }

 private:
  std::shared_ptr<UserProxySessionImpl> s_;
};

}  // namespace

// Finds the "mixed" inbound that asks for the system proxy and clears its flag in the caller's
// options, which leaves the switch to the session. The restore runs even when no inbound asks, so
// a start without a proxy also undoes what an ended run left.
Result<PreparedProxySession> PrepareUserProxy(tarvex::option::Options& options,
                                              const std::string& working_folder) {
  uint16_t port = 0;
  bool found = false;
  for (auto& inbound : options.inbounds) {
    // The pointer form of any_cast gives null for a record of another type instead of throwing.
    auto* record = std::any_cast<tarvex::option::HTTPMixedInboundOptions>(&inbound.options);
    if (record == nullptr || !record->set_system_proxy) continue;
    if (inbound.type == "mixed") {
      // The system proxy takes one port, so a second listener is refused rather than one of the
      // two being picked.
      if (found) return StepError("multiple system proxy listeners");
      // Called for its zero check alone; Enable builds the endpoint text again from the port.
      TVX_RETURN_IF_ERROR(ProxyEndpoint(record->listen.listen_port));
      port = record->listen.listen_port;
      found = true;
      record->set_system_proxy = false;
    } else if (inbound.type == "http") {
      return StepError("unsupported system proxy listener");
    }
  }
  std::shared_ptr<UserProxySessionImpl> session;
  {
    auto& r = Registry();
    std::lock_guard lock(r.mu);
    if (!r.session) {
      auto backend = NewBackend(working_folder + "/data/windows-proxy.dpapi");
      if (!backend.ok()) {
        // Without a settings store there is nothing to put back and nothing can be switched.
        if (found) return StepError("snapshot");
        return PreparedProxySession{};
      }
      r.session = std::make_shared<UserProxySessionImpl>(std::move(*backend));
    }
    session = r.session;
  }
  // The registry's lock is already released, so a slow restore does not hold up
  // CurrentUserProxySession; the session has a lock of its own.
  TVX_RETURN_IF_ERROR(session->Restore());
  if (!found) return PreparedProxySession{};
  return PreparedProxySession{std::move(session), port};
}

// Null before PrepareUserProxy has made a session, and again after a reset.
std::shared_ptr<UserProxySessionImpl> CurrentUserProxySession() {
  auto& r = Registry();
  std::lock_guard lock(r.mu);
  return r.session;
}

// Counts for the next backend to be built. A session that exists keeps the one it has until
// ResetUserProxySession drops it.
void SetUserProxyBackendFactory(
    std::function<Result<std::unique_ptr<UserProxyBackend>>(const std::string&)> factory) {
  auto& r = Registry();
  std::lock_guard lock(r.mu);
  r.factory = std::move(factory);
}

// Forgets the session without putting the settings back. A journal on disk stays, and the next
// session in this process can load it.
void ResetUserProxySession() {
  auto& r = Registry();
  std::lock_guard lock(r.mu);
  r.session.reset();
}

// The working folder is asked for at each call of the returned function, not when the function is
// made.
UserProxyPreparer NativeUserProxyPreparer() {
  return [](tarvex::option::Options& options) -> Result<PreparedUserProxy> {
    TVX_ASSIGN_OR_RETURN(PreparedProxySession prepared,
                         PrepareUserProxy(options, WorkingFolder()));
    PreparedUserProxy out;
    if (prepared.session) out.session = std::make_unique<SessionHandle>(prepared.session);
    out.port = prepared.port;
    return out;
  };
}

// The proxy comes last, so the system is not pointed at the port before the core has started. A
// failure at any step closes the core, even when Start itself failed, and joins the closing error
// to the cause. Once the helper has started, it is stopped before the core. Enable does its own
// rollback, so Restore is not called here.
Status StartWithPlatformHelper(ProxyCore& core, UserProxySession* session, uint16_t port) {
  auto close_joined = [&core](const Error& cause) -> Status {
    Status closed = core.Close();
    return JoinErrorLines(cause, closed.ok() ? Error() : closed.error());
  };
  if (Status started = core.Start(); !started.ok()) return close_joined(started.error());
  if (Status helper = StartPlatformHelper(); !helper.ok()) return close_joined(helper.error());
  if (session != nullptr) {
    if (Status enabled = session->Enable(port); !enabled.ok()) {
      (void)StopPlatformHelper();
      return close_joined(enabled.error());
    }
  }
  return Ok();
}

// Asks through a command client made for this call, not through the session in the registry above.
Result<::qcore::SystemProxyStatus> GetSystemProxyStatus() {
  tarvex::experimental::facade::commandclient::CommandClient client;
  TVX_ASSIGN_OR_RETURN(auto status, client.GetSystemProxyStatus());
  ::qcore::SystemProxyStatus out;
  out.set_available(status.available);
  out.set_enabled(status.enabled);
  return out;
}

// The response is built only on success, so its code is OK whenever there is one; a failure comes
// back as the Result's error.
Result<::qcommon::Response> SetSystemProxyEnabled(
    const ::qcore::SetSystemProxyEnabledRequest& request) {
  tarvex::experimental::facade::commandclient::CommandClient client;
  TVX_RETURN_IF_ERROR(client.SetSystemProxyEnabled(request.is_enabled()));
  ::qcommon::Response out;
  out.set_code(::qcommon::OK);
  return out;
}

}  // namespace core::v2::qcore
