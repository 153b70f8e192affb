/*
 * Keeps firewall rules in one process-wide table and serves them through the objects of the
 * automation layer. A thread initialises itself, creates the policy object and reads `Rules` from
 * it to get the collection, whose `Add` stores a copy of a rule object and whose `_NewEnum` hands
 * out an enumerator. Policy and collection objects hold no state of their own, so each of them
 * works on the same table. The table, each rule and each enumerator have their own mutex, and no
 * path holds two of them at once.
 */
#include "nimbat/winfw/automation.h"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace nimbat::winfw {

namespace {

using tarvex::Error;
using tarvex::Ok;
using tarvex::Result;
using tarvex::Status;

// The firewall's own values for a new rule: any protocol, inbound, allow, every profile.
constexpr int32_t kProtocolAny = 256;
constexpr int32_t kDirectionInbound = 1;
constexpr int32_t kActionAllow = 1;
constexpr int32_t kProfilesAll = 0x7FFFFFFF;
// Linux does not sort networks into domain, private and public ones, so all three profiles
// are in force.
constexpr int32_t kProfilesInForce = 0x1 | 0x2 | 0x4;

// A flag, not a count: one `Uninitialize` clears it. `CreateObject` checks it, while objects that
// already exist do not.
thread_local bool thread_initialized = false;

Error UnknownName(std::string_view name) {
  return Error::New("unknown name: " + std::string(name));
}

// Built once, on first use, which the language makes safe between threads; callers make their own
// results from the reference.
const Error& NoInterface() {
  static const Error e = Error::New("no such interface");
  return e;
}

Status NeedInitializedThread() {
  if (thread_initialized) return Ok();
  static const Error e = Error::New("automation is not initialized on this thread");
  return e;
}

// An object whose one interface is its dispatch interface; read-only and without methods
// unless the object says otherwise.
template <class Self>
class DispatchObject : public Object, public Dispatch, public std::enable_shared_from_this<Self> {
 public:
  // Object implementation.
  Result<std::shared_ptr<Dispatch>> QueryDispatch() override {
    // The result shares ownership with the object, so holding the dispatch interface alone keeps
    // the object alive. This needs an object already owned by a `shared_ptr`, as `make_shared`
    // provides; otherwise `shared_from_this` throws.
    return std::shared_ptr<Dispatch>(this->shared_from_this());
  }
  Result<std::shared_ptr<EnumVariant>> QueryEnumVariant() override { return NoInterface(); }

  // Dispatch implementation.
  Status PutProperty(std::string_view name, const Variant&) override { return UnknownName(name); }
  Result<Variant> CallMethod(std::string_view name, std::span<const Variant>) override {
    return UnknownName(name);
  }
};

// A rule: a fixed set of properties, each of a fixed type.
class RuleObject final : public DispatchObject<RuleObject> {
 public:
  using Properties = std::map<std::string, Variant, std::less<>>;

  // Each new rule gets its own copy of the defaults, so a later put changes this rule alone.
  RuleObject() : properties_(Defaults()) {}
  explicit RuleObject(Properties properties) : properties_(std::move(properties)) {}

  // The copy has its own mutex and values: a put on either object afterwards does not reach the
  // other.
  std::shared_ptr<RuleObject> Copy() {
    std::lock_guard lock(mu_);
    return std::make_shared<RuleObject>(properties_);
  }

  // Dispatch implementation.
  Result<Variant> GetProperty(std::string_view name) override {
    std::lock_guard lock(mu_);
    // The map's transparent comparison lets the view be looked up without building a string.
    auto it = properties_.find(name);
    if (it == properties_.end()) return UnknownName(name);
    // The value is copied while the lock is still held, so a put on another thread cannot change
    // it halfway.
    return it->second;
  }
  Status PutProperty(std::string_view name, const Variant& value) override {
    std::lock_guard lock(mu_);
    auto it = properties_.find(name);
    if (it == properties_.end()) return UnknownName(name);
    // The index tells which alternative the variant holds, so a property keeps the type of its
    // default. `Protocol` starts as an `int32_t` (index 1); a text (index 3) or a flag (index 2)
    // is refused and the old value stays.
    if (it->second.index() != value.index()) {
      return Error::New("type mismatch for property " + std::string(name));
    }
    it->second = value;
    return Ok();
  }

 private:
  static const Properties& Defaults() {
    static const Properties defaults = {
        {"Name", std::string()},
        {"Description", std::string()},
        {"Applicationname", std::string()},
        {"ServiceName", std::string()},
        {"Protocol", kProtocolAny},
        {"IcmpTypesAndCodes", std::string()},
        {"LocalPorts", std::string()},
        {"RemotePorts", std::string()},
        {"LocalAddresses", std::string("*")},
        {"RemoteAddresses", std::string("*")},
        {"Direction", kDirectionInbound},
        {"Enabled", false},
        {"Grouping", std::string()},
        {"Profiles", kProfilesAll},
        {"Action", kActionAllow},
        {"EdgeTraversal", false},
    };
    return defaults;
  }

  std::mutex mu_;
  Properties properties_;  // guarded by mu_
};

// The process's rules.
struct RuleTable {
  std::mutex mu;
  std::vector<std::shared_ptr<RuleObject>> rules;  // guarded by mu
};

// Since it is never destroyed, the table can still be used while other statics are torn down at
// exit.
RuleTable& Table() {
  static RuleTable* table = new RuleTable();  // lives as long as the process
  return *table;
}

// Walks a snapshot of the table taken when the enumerator was made.
class RuleEnumerator final : public Object,
                             public EnumVariant,
                             public std::enable_shared_from_this<RuleEnumerator> {
 public:
  // The snapshot holds pointers, not copies: rules added later do not show up, but a property
  // changed on a stored rule does.
  explicit RuleEnumerator(std::vector<std::shared_ptr<RuleObject>> rules)
      : rules_(std::move(rules)) {}

  // Object implementation.
  Result<std::shared_ptr<Dispatch>> QueryDispatch() override { return NoInterface(); }
  // Returns the enumerator itself, so asking again continues at the current position instead of
  // starting over.
  Result<std::shared_ptr<EnumVariant>> QueryEnumVariant() override {
    return std::shared_ptr<EnumVariant>(shared_from_this());
  }

  // EnumVariant implementation.
  Fetched Next() override {
    std::lock_guard lock(mu_);
    // The end has neither item nor error and repeats on further calls. With two rules, `next_`
    // goes 0, 1, 2, and every call from then on returns empty.
    if (next_ == rules_.size()) return {};
    return {Variant(std::shared_ptr<Object>(rules_[next_++])), {}};
  }

 private:
  std::mutex mu_;
  // Set in the constructor and not changed afterwards, so only the position needs the lock.
  std::vector<std::shared_ptr<RuleObject>> rules_;
  size_t next_ = 0;  // guarded by mu_
};

// The policy's rule collection, over the process's table.
class RulesObject final : public DispatchObject<RulesObject> {
 public:
  // Dispatch implementation.
  Result<Variant> GetProperty(std::string_view name) override {
    RuleTable& table = Table();
    std::lock_guard lock(table.mu);
    if (name == "_NewEnum") {
      // The vector is copied under the lock; the walk itself then needs no table lock and does not
      // hold up `Add`.
      return Variant(std::shared_ptr<Object>(std::make_shared<RuleEnumerator>(table.rules)));
    }
    if (name == "Count") return Variant(static_cast<int32_t>(table.rules.size()));
    return UnknownName(name);
  }
  Result<Variant> CallMethod(std::string_view name, std::span<const Variant> args) override {
    if (name != "Add") return UnknownName(name);
    // A wrong number of arguments, a value that is not an object, a null object and an object of
    // another class all end as a null `rule` and share one error.
    const auto* object = args.size() == 1 ? std::get_if<std::shared_ptr<Object>>(&args[0])
                                          : nullptr;
    auto rule = object != nullptr ? std::dynamic_pointer_cast<RuleObject>(*object) : nullptr;
    if (rule == nullptr) return Error::New("Add takes one rule object");
    // Stored as a copy, so the caller can go on changing its own object without touching the
    // table. Copying before the table is locked keeps the rule's mutex and the table's from being
    // held together.
    auto stored = rule->Copy();
    RuleTable& table = Table();
    std::lock_guard lock(table.mu);
    // Names are not compared here, so the table accepts equal ones; a caller that wants unique
    // names must look first.
    table.rules.push_back(std::move(stored));
    return Variant();
  }
};

class PolicyObject final : public DispatchObject<PolicyObject> {
 public:
  // Dispatch implementation.
  Result<Variant> GetProperty(std::string_view name) override {
    if (name == "CurrentProfileTypes") return Variant(kProfilesInForce);
    if (name == "Rules") return Variant(std::shared_ptr<Object>(std::make_shared<RulesObject>()));
    return UnknownName(name);
  }
};

class LinuxAutomation final : public Automation {
 public:
  Status Initialize() override {
    // A refused call leaves the flag set. Its caller must not call `Uninitialize`, which would
    // undo the earlier, successful initialisation.
    if (thread_initialized) {
      static const Error e = Error::New("automation is already initialized on this thread");
      return e;
    }
    thread_initialized = true;
    return Ok();
  }
  void Uninitialize() override { thread_initialized = false; }
  Result<std::shared_ptr<Object>> CreateObject(std::string_view prog_id) override {
    // Checked before the identifier, so an uninitialised thread gets this error even for an
    // unknown one.
    TVX_RETURN_IF_ERROR(NeedInitializedThread());
    if (prog_id == "HNetCfg.FwPolicy2") {
      return std::shared_ptr<Object>(std::make_shared<PolicyObject>());
    }
    if (prog_id == "HNetCfg.FWRule") {
      return std::shared_ptr<Object>(std::make_shared<RuleObject>());
    }
    return Error::New("invalid class string: " + std::string(prog_id));
  }
};

}  // namespace

Automation& SystemAutomation() {
  static LinuxAutomation* automation = new LinuxAutomation();  // lives as long as the process
  return *automation;
}

}  // namespace nimbat::winfw
