/*
 * Adds a named firewall rule in one pass: initialise the thread, open the policy, settle the
 * profiles, search the existing rules for the name, fill a new rule object and hand it to `Add`.
 * Each step returns early on failure, and since `Add` comes last, a half-filled rule is simply
 * dropped. Scope guards undo the thread's initialisation on every path. One process-wide mutex is
 * held from the search to the end of the call.
 */
#include "nimbat/winfw/winfw.h"

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace nimbat::winfw {

namespace {

using tarvex::Error;
using tarvex::Result;

// The firewall policy of one call and the thread's initialisation under it. Going away
// releases the dispatch interface, then the object, then the initialisation.
class FirewallAPI {
 public:
  // Takes over one successful `Initialize` of the calling thread, so it must also be destroyed on
  // that thread. The back end is kept by reference and must outlive this object.
  FirewallAPI(Automation& automation, std::shared_ptr<Object> policy,
              std::shared_ptr<Dispatch> dispatch)
      : automation_(automation), policy_(std::move(policy)), dispatch_(std::move(dispatch)) {}
  // A copy would call `Uninitialize` a second time for one initialisation.
  FirewallAPI(const FirewallAPI&) = delete;
  FirewallAPI& operator=(const FirewallAPI&) = delete;
  // The pointers are reset by hand because members are destroyed only after the destructor's body,
  // which would be after `Uninitialize`.
  ~FirewallAPI() {
    dispatch_.reset();
    policy_.reset();
    automation_.Uninitialize();
  }

  Dispatch& policy() { return *dispatch_; }

 private:
  Automation& automation_;
  std::shared_ptr<Object> policy_;
  std::shared_ptr<Dispatch> dispatch_;
};

// Undoes the thread's initialisation when a call fails before the policy is complete.
class InitializedThread {
 public:
  explicit InitializedThread(Automation& automation) : automation_(&automation) {}
  InitializedThread(const InitializedThread&) = delete;
  InitializedThread& operator=(const InitializedThread&) = delete;
  ~InitializedThread() {
    if (automation_ != nullptr) automation_->Uninitialize();
  }
  // The initialisation now belongs to a `FirewallAPI`.
  void Release() { automation_ = nullptr; }

 private:
  Automation* automation_;
};

// On success the initialisation passes to the returned object; on failure it has been undone or
// never took place. The result is held by pointer because `FirewallAPI` can be neither copied nor
// moved.
Result<std::unique_ptr<FirewallAPI>> FirewallAPIInit(Automation& automation) {
  // Returns before the guard exists: a failed `Initialize` has nothing to undo, and undoing it
  // could end an initialisation that other code on this thread still relies on.
  if (auto s = automation.Initialize(); !s.ok()) {
    return Error::Wrap("Failed to initialize COM", s.error());
  }
  // A failure below leaves the thread as it found it, so the thread's next call can
  // initialise again.
  InitializedThread initialized(automation);
  auto policy = automation.CreateObject("HNetCfg.FwPolicy2");
  if (!policy.ok()) return Error::Wrap("Failed to create FwPolicy Object", policy.error());
  auto dispatch = (*policy)->QueryDispatch();
  if (!dispatch.ok()) return Error::Wrap("Failed to create FwPolicy Object (2)", dispatch.error());
  // From here exactly one owner may call `Uninitialize`; without this line both the guard and the
  // `FirewallAPI` would.
  initialized.Release();
  return std::make_unique<FirewallAPI>(automation, std::move(*policy), std::move(*dispatch));
}

const Error& NotAnObject() {
  static const Error e = Error::New("the value is not an object");
  return e;
}

// The dispatch interface of an object held by a variant.
Result<std::shared_ptr<Dispatch>> DispatchOf(const Variant& value) {
  const auto* object = std::get_if<std::shared_ptr<Object>>(&value);
  // A null object counts as no object, so the call below has a valid target.
  if (object == nullptr || *object == nullptr) return NotAnObject();
  return (*object)->QueryDispatch();
}

std::mutex& AddMutex() {
  static std::mutex* mu = new std::mutex();  // lives as long as the process
  return *mu;
}

}  // namespace

// Walks the collection until the first match, so the cost grows with the number of rules. The
// answer holds only as long as nobody adds a rule, which is why the adding call keeps its mutex
// locked across search and add.
Result<bool> FirewallRuleExistsByName(Dispatch& rules, std::string_view name) {
  auto enum_property = rules.GetProperty("_NewEnum");
  if (!enum_property.ok()) {
    return Error::Wrap("Failed to get enumeration property on Rules", enum_property.error());
  }
  std::shared_ptr<EnumVariant> enumerator;
  // A value of another type and a null object both leave `enumerator` null and end in the one
  // error below.
  if (const auto* object = std::get_if<std::shared_ptr<Object>>(&*enum_property);
      object != nullptr && *object != nullptr) {
    auto cast = (*object)->QueryEnumVariant();
    if (!cast.ok()) return Error::Wrap("Failed to cast enum to correct type", cast.error());
    enumerator = std::move(*cast);
  }
  if (enumerator == nullptr) return Error::New("can't get IEnumVARIANT, enum is nil");

  for (;;) {
    EnumVariant::Fetched fetched = enumerator->Next();
    // No item is the end, also when the fetch reported a failure with it.
    if (!fetched.item.has_value()) return false;
    if (fetched.error) return Error::Wrap("Failed to seek next Rule item", fetched.error);
    auto item = DispatchOf(*fetched.item);
    // Failing to get the item's dispatch interface and failing to read its name are reported
    // alike, with a fixed text and without the cause.
    Result<Variant> item_name = item.ok() ? (*item)->GetProperty("Name") : item.error();
    if (!item_name.ok()) return Error::New("Failed to get Property (Name) of Rule");
    // A name that is not a text counts as different, not as a failure, and the walk goes on.
    if (const auto* text = std::get_if<std::string>(&*item_name); text != nullptr && *text == name) {
      return true;
    }
  }
}

Result<bool> FirewallRuleAddAdvanced(const FirewallRule& rule) {
  return FirewallRuleAddAdvanced(SystemAutomation(), rule);
}

// The order of the locals matters. The lock comes before the policy, so the mutex is freed last,
// after the thread is uninitialised. The collection and the new rule object come after the policy,
// so they are released while the thread is still initialised.
Result<bool> FirewallRuleAddAdvanced(Automation& automation, const FirewallRule& rule) {
  // Checked before the lock and the initialisation, so a refused call touches neither.
  if (rule.name.empty()) return Error::New("empty FW Rule name, name is mandatory");
  // Finding no rule and adding one is a single step for the process: two calls with one name
  // must not both add it.
  std::lock_guard lock(AddMutex());
  // Every step runs on the calling thread, which the per-thread initialisation needs.
  TVX_ASSIGN_OR_RETURN(auto api, FirewallAPIInit(automation));

  int32_t profiles = rule.profiles;
  // Zero is replaced by what the policy reports: the system's back end answers 0x1 | 0x2 | 0x4, so
  // 0 becomes 7. Any other value is used as given and the policy is not asked.
  if (profiles == 0) {
    auto current = api->policy().GetProperty("CurrentProfileTypes");
    // A failed read and a value of the wrong type both give null; the error below then tells them
    // apart by its cause.
    const int32_t* value = current.ok() ? std::get_if<int32_t>(&*current) : nullptr;
    if (value == nullptr) {
      return Error::Wrap("Failed to get CurrentProfiles",
                         current.ok() ? Error::New("not a 32-bit integer") : current.error());
    }
    profiles = *value;
  }

  auto rules_property = api->policy().GetProperty("Rules");
  // A failed property read is carried over as the result's error, so it and a failed dispatch
  // query share one check and one message.
  auto rules = rules_property.ok() ? DispatchOf(*rules_property)
                                   : Result<std::shared_ptr<Dispatch>>(rules_property.error());
  if (!rules.ok()) return Error::Wrap("Failed to get Rules", rules.error());

  auto exists = FirewallRuleExistsByName(**rules, rule.name);
  if (!exists.ok()) return Error::Wrap("Error while checking rules for duplicate", exists.error());
  // An existing rule is an ordinary outcome: no rule object is created and no property is sent.
  if (*exists) return false;

  auto rule_object = automation.CreateObject("HNetCfg.FWRule");
  if (!rule_object.ok()) return Error::Wrap("Error creating Rule object", rule_object.error());
  auto rule_dispatch = (*rule_object)->QueryDispatch();
  if (!rule_dispatch.ok()) {
    return Error::Wrap("Error creating Rule object (2)", rule_dispatch.error());
  }

  // One row per rule property; `send` is worked out from the rule before anything is put.
  struct Property {
    const char* name;
    bool send;
    Variant value;
  };
  // Rows are sent in this order. A row that is not sent keeps the new rule's default: protocol 0
  // leaves 256 in the system's back end. `Action` has no such condition because 0 is a real value,
  // `kActionBlock`; skipping it would leave the default, allow. `EdgeTraversal` is sent only when
  // set, so its value is simply true.
  const Property properties[] = {
      {"Name", true, rule.name},
      {"Description", true, rule.description},
      {"Applicationname", !rule.application_name.empty(), rule.application_name},
      {"ServiceName", !rule.service_name.empty(), rule.service_name},
      {"Protocol", rule.protocol != 0, rule.protocol},
      {"IcmpTypesAndCodes", !rule.icmp_types_and_codes.empty(), rule.icmp_types_and_codes},
      {"LocalPorts", !rule.local_ports.empty(), rule.local_ports},
      {"RemotePorts", !rule.remote_ports.empty(), rule.remote_ports},
      {"LocalAddresses", !rule.local_addresses.empty(), rule.local_addresses},
      {"RemoteAddresses", !rule.remote_addresses.empty(), rule.remote_addresses},
      {"Direction", rule.direction != 0, rule.direction},
      {"Enabled", true, rule.enabled},
      {"Grouping", true, rule.grouping},
      {"Profiles", true, profiles},
      {"Action", true, rule.action},
      {"EdgeTraversal", rule.edge_traversal, true},
  };
  for (const Property& p : properties) {
    if (!p.send) continue;
    // The first refused property ends the call, and the new rule, not yet added, goes away with
    // its pointers.
    if (auto s = (*rule_dispatch)->PutProperty(p.name, p.value); !s.ok()) {
      return Error::Wrap("Error setting property (" + std::string(p.name) + ") of Rule",
                         s.error());
    }
  }

  // `Add` takes the object itself, not its dispatch interface.
  const Variant args[] = {Variant(*rule_object)};
  if (auto added = (*rules)->CallMethod("Add", args); !added.ok()) {
    return Error::Wrap("Error adding Rule", added.error());
  }
  return true;
}

}  // namespace nimbat::winfw
