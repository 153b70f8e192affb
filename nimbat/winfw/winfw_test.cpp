/*
 * Runs the rule-adding code against the real in-process back end, either directly or through a
 * wrapper that makes one named step fail. The wrapper covers every object, dispatch interface and
 * enumerator that comes out of the back end, so a script created at the top also reaches steps
 * deep in a call. Results are checked by reading the stored rules back without the wrapper.
 * Nothing removes rules from the table, so the tests share it: each uses rule names of its own and
 * compares counts before and after.
 */
#include "nimbat/winfw/winfw.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nimbat::winfw {
namespace {

using tarvex::Error;
using tarvex::Result;
using tarvex::Status;

// One shared instance, so a test can ask whether a returned error still carries this very cause.
const Error& Injected() {
  static const Error e = Error::New("injected failure");
  return e;
}

// The system's back end with one step made to fail. Steps are named "Initialize",
// "Create <identifier>", "QueryDispatch <what>", "QueryEnumVariant", "Get <property>",
// "Put <property>", "Call <method>", "Next" (a failure with an item), "Next without item" and
// "Nil _NewEnum" (an enumeration property that holds no object). Every property put is
// recorded in order.
class ScriptedAutomation final : public Automation {
 public:
  // Holds one step name at a time; left unset, every step goes through to the back end.
  std::string fail;
  // Names only, and including a put that is then made to fail.
  std::vector<std::string> puts;
  // When set, answers `CurrentProfileTypes` in place of the back end.
  std::optional<int32_t> profiles_in_force;
  // Counts successful initialisations only, so it must equal `uninitialized` after any call,
  // failed ones included.
  int initialized = 0;
  int uninitialized = 0;

  Status Initialize() override {
    // Fails before the back end is reached, so the thread really stays uninitialised.
    if (fail == "Initialize") return Injected();
    TVX_RETURN_IF_ERROR(SystemAutomation().Initialize());
    ++initialized;
    return tarvex::Ok();
  }
  void Uninitialize() override {
    ++uninitialized;
    SystemAutomation().Uninitialize();
  }
  Result<std::shared_ptr<Object>> CreateObject(std::string_view prog_id) override;

  // Puts a scripted object around a value that holds an object and returns any other value
  // unchanged. `what` becomes the name that "QueryDispatch" steps refer to.
  Variant Wrap(Variant value, const std::string& what);
};

// Stands in front of a real object and passes the script on to the interfaces obtained from it.
// Its label is a program identifier, the name of the property it was read from, or "item" for an
// enumerated rule.
class ScriptedObject final : public Object {
 public:
  // The script is held by plain pointer and must outlive the object. That holds here because the
  // code under test releases its objects before it returns, while the script lives in the test's
  // scope.
  ScriptedObject(ScriptedAutomation* script, std::shared_ptr<Object> inner, std::string what)
      : script_(script), inner_(std::move(inner)), what_(std::move(what)) {}

  // Lets `CallMethod` hand the real object back to the back end.
  const std::shared_ptr<Object>& inner() const { return inner_; }

  Result<std::shared_ptr<Dispatch>> QueryDispatch() override;
  Result<std::shared_ptr<EnumVariant>> QueryEnumVariant() override;

 private:
  ScriptedAutomation* script_;
  std::shared_ptr<Object> inner_;
  std::string what_;
};

class ScriptedDispatch final : public Dispatch {
 public:
  ScriptedDispatch(ScriptedAutomation* script, std::shared_ptr<Dispatch> inner)
      : script_(script), inner_(std::move(inner)) {}

  Result<Variant> GetProperty(std::string_view name) override {
    const std::string n(name);
    if (script_->fail == "Get " + n) return Injected();
    // Comes after the failure check, so a scripted failure of this property wins over a scripted
    // answer.
    if (n == "CurrentProfileTypes" && script_->profiles_in_force) {
      return Variant(*script_->profiles_in_force);
    }
    // The read succeeds but yields an empty variant, which is a different case from a failed read.
    if (n == "_NewEnum" && script_->fail == "Nil _NewEnum") return Variant();
    TVX_ASSIGN_OR_RETURN(Variant value, inner_->GetProperty(name));
    // An object read from a property is labelled with the property's name, which is how
    // "QueryDispatch Rules" finds its target.
    return script_->Wrap(std::move(value), n);
  }
  Status PutProperty(std::string_view name, const Variant& value) override {
    const std::string n(name);
    // Recorded before the failure check, so the list shows what was attempted, not what was
    // stored.
    script_->puts.push_back(n);
    if (script_->fail == "Put " + n) return Injected();
    return inner_->PutProperty(name, value);
  }
  // Arguments are unwrapped first. The collection's `Add` recognises a rule by a dynamic cast to
  // its own class, so it would refuse a scripted wrapper. Arguments that are not scripted objects
  // are passed on as they are.
  Result<Variant> CallMethod(std::string_view name, std::span<const Variant> args) override {
    if (script_->fail == "Call " + std::string(name)) return Injected();
    std::vector<Variant> inner_args;
    for (const Variant& a : args) {
      const auto* object = std::get_if<std::shared_ptr<Object>>(&a);
      auto* scripted = object ? dynamic_cast<ScriptedObject*>(object->get()) : nullptr;
      inner_args.push_back(scripted ? Variant(scripted->inner()) : a);
    }
    return inner_->CallMethod(name, inner_args);
  }

 private:
  ScriptedAutomation* script_;
  std::shared_ptr<Dispatch> inner_;
};

class ScriptedEnum final : public EnumVariant {
 public:
  ScriptedEnum(ScriptedAutomation* script, std::shared_ptr<EnumVariant> inner)
      : script_(script), inner_(std::move(inner)) {}

  Fetched Next() override {
    // The real enumerator is not asked, so the collection seems to end at the first fetch whatever
    // it holds.
    if (script_->fail == "Next without item") return {std::nullopt, Injected()};
    Fetched f = inner_->Next();
    if (f.item) f.item = script_->Wrap(*f.item, "item");
    // The item stays in place, giving the case of an error that arrives together with an item. At
    // the real end there is no item and no error is added.
    if (script_->fail == "Next" && f.item) f.error = Injected();
    return f;
  }

 private:
  ScriptedAutomation* script_;
  std::shared_ptr<EnumVariant> inner_;
};

// Defined down here because it needs the complete `ScriptedObject`. The program identifier becomes
// the label, so "QueryDispatch HNetCfg.FWRule" fails for the new rule and not for the policy.
Result<std::shared_ptr<Object>> ScriptedAutomation::CreateObject(std::string_view prog_id) {
  const std::string id(prog_id);
  if (fail == "Create " + id) return Injected();
  TVX_ASSIGN_OR_RETURN(auto object, SystemAutomation().CreateObject(prog_id));
  return std::shared_ptr<Object>(std::make_shared<ScriptedObject>(this, object, id));
}

Variant ScriptedAutomation::Wrap(Variant value, const std::string& what) {
  if (auto* object = std::get_if<std::shared_ptr<Object>>(&value)) {
    return std::shared_ptr<Object>(std::make_shared<ScriptedObject>(this, *object, what));
  }
  return value;
}

// The scripted failure is checked first; otherwise the real interface is fetched and wrapped, so
// property and method steps stay under the script.
Result<std::shared_ptr<Dispatch>> ScriptedObject::QueryDispatch() {
  if (script_->fail == "QueryDispatch " + what_) return Injected();
  TVX_ASSIGN_OR_RETURN(auto dispatch, inner_->QueryDispatch());
  return std::shared_ptr<Dispatch>(std::make_shared<ScriptedDispatch>(script_, dispatch));
}

// The step name carries no label, since the rule collection's enumerator is the only one the code
// under test asks for.
Result<std::shared_ptr<EnumVariant>> ScriptedObject::QueryEnumVariant() {
  if (script_->fail == "QueryEnumVariant") return Injected();
  TVX_ASSIGN_OR_RETURN(auto enumerator, inner_->QueryEnumVariant());
  return std::shared_ptr<EnumVariant>(std::make_shared<ScriptedEnum>(script_, enumerator));
}

// The process's rules as the system's back end holds them: each rule's properties by name.
std::vector<std::map<std::string, Variant>> StoredRules() {
  static const char* kProperties[] = {
      "Name",           "Description",     "Applicationname", "ServiceName",
      "Protocol",       "IcmpTypesAndCodes", "LocalPorts",    "RemotePorts",
      "LocalAddresses", "RemoteAddresses", "Direction",       "Enabled",
      "Grouping",       "Profiles",        "Action",          "EdgeTraversal"};
  // Goes straight to the system's back end, so a script can neither fail these reads nor record
  // them. The thread is initialised here, so this must run between calls that initialise it, not
  // inside one.
  Automation& a = SystemAutomation();
  std::vector<std::map<std::string, Variant>> out;
  EXPECT_TRUE(a.Initialize().ok());
  {
    // The inner block releases every object before the thread is uninitialised below, the same
    // order the code under test keeps.
    auto policy = (*a.CreateObject("HNetCfg.FwPolicy2"))->QueryDispatch();
    auto rules = std::get<std::shared_ptr<Object>>(*(*policy)->GetProperty("Rules"));
    auto enum_object =
        std::get<std::shared_ptr<Object>>(*(*rules->QueryDispatch())->GetProperty("_NewEnum"));
    auto enumerator = *enum_object->QueryEnumVariant();
    // Stops at the first fetch without an item, which is how the enumerator marks its end.
    for (auto f = enumerator->Next(); f.item; f = enumerator->Next()) {
      auto rule = *std::get<std::shared_ptr<Object>>(*f.item)->QueryDispatch();
      std::map<std::string, Variant> properties;
      // All sixteen properties are read, so a test can also check values that were never sent.
      for (const char* p : kProperties) properties[p] = *rule->GetProperty(p);
      out.push_back(std::move(properties));
    }
  }
  a.Uninitialize();
  return out;
}

// Returns every match rather than the first, so that a rule stored twice shows up as a size of 2.
std::vector<std::map<std::string, Variant>> StoredRulesNamed(const std::string& name) {
  std::vector<std::map<std::string, Variant>> out;
  for (auto& rule : StoredRules()) {
    if (std::get<std::string>(rule["Name"]) == name) out.push_back(std::move(rule));
  }
  return out;
}

// Each field is set so that its property is sent, and apart from the name, which the caller picks,
// each value differs from the back end's default for a new rule. The action is block (0) where the
// default is allow (1), for example. A put that went missing would therefore show in the stored
// rule.
FirewallRule FullRule(const std::string& name) {
  FirewallRule r;
  r.name = name;
  r.description = "all fields";
  r.application_name = "/usr/bin/app";
  r.service_name = "svc";
  r.local_ports = "1080";
  r.remote_ports = "443";
  r.local_addresses = "172.19.0.1";
  r.remote_addresses = "172.19.0.2";
  r.icmp_types_and_codes = "8:*";
  r.grouping = "group";
  r.protocol = kProtocolTCP;
  r.direction = kDirectionOutbound;
  r.action = kActionBlock;
  r.profiles = 2;
  r.enabled = true;
  r.edge_traversal = true;
  return r;
}

TEST(FirewallRuleTest, AddsOnceByExactName) {
  // A default `FirewallRule` has no name, so this call is refused before the back end is used.
  auto empty = FirewallRuleAddAdvanced(FirewallRule{});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "empty FW Rule name, name is mandatory");

  struct Case {
    std::string name;
    bool added;
  };
  // The cases run in order and build on each other: the second is a duplicate only because the
  // first has stored its rule.
  const std::vector<Case> cases = {
      {"once rule", true},
      {"once rule", false},   // a second call adds nothing and is no failure
      {"Once Rule", true},    // names differ in case
      {"once rule ", true},   // and byte for byte
      {"once rul", true},
  };
  // Taken as a starting point because other tests may already have filled the shared table.
  const size_t before = StoredRules().size();
  for (const auto& c : cases) {
    auto added = FirewallRuleAddAdvanced(FullRule(c.name));
    ASSERT_TRUE(added.ok()) << c.name << ": " << added.error().message();
    EXPECT_EQ(*added, c.added) << c.name;
    // Holds after the duplicate too: the name is still stored once, not twice and not zero times.
    EXPECT_EQ(StoredRulesNamed(c.name).size(), 1u) << c.name;
  }
  // Five calls, one of them a duplicate, leave four new rules.
  EXPECT_EQ(StoredRules().size(), before + 4);
}

TEST(FirewallRuleTest, SendsPropertiesInOrderUnderTheirConditions) {
  // Only the name and the enabled flag are set, so the conditional properties stay unsent. The
  // action stays 0, which means block and is sent nevertheless.
  FirewallRule bare;
  bare.name = "bare rule";
  bare.enabled = true;
  FirewallRule with_profiles = bare;
  with_profiles.name = "bare rule with profiles";
  // A value other than zero must arrive as 4 and not be replaced by the 7 that the script reports.
  with_profiles.profiles = 4;
  struct Case {
    FirewallRule rule;
    std::vector<std::string> puts;
    // What the stored rule holds afterwards (the new rule's defaults where nothing was sent).
    std::map<std::string, Variant> stored;
  };
  // `puts` is compared in full and in order, so a property that is missing, extra or out of place
  // fails the case. `stored` lists only the properties worth checking for that case.
  const std::vector<Case> cases = {
      {FullRule("full rule"),
       {"Name", "Description", "Applicationname", "ServiceName", "Protocol", "IcmpTypesAndCodes",
        "LocalPorts", "RemotePorts", "LocalAddresses", "RemoteAddresses", "Direction", "Enabled",
        "Grouping", "Profiles", "Action", "EdgeTraversal"},
       {{"Description", std::string("all fields")}, {"Applicationname", std::string("/usr/bin/app")},
        {"ServiceName", std::string("svc")}, {"Protocol", kProtocolTCP},
        {"IcmpTypesAndCodes", std::string("8:*")}, {"LocalPorts", std::string("1080")},
        {"RemotePorts", std::string("443")}, {"LocalAddresses", std::string("172.19.0.1")},
        {"RemoteAddresses", std::string("172.19.0.2")}, {"Direction", kDirectionOutbound},
        {"Enabled", true}, {"Grouping", std::string("group")}, {"Profiles", 2},
        {"Action", kActionBlock}, {"EdgeTraversal", true}}},
      // Profiles 0 become the profiles in force (7 here); protocol and direction 0 stay unsent.
      {bare,
       {"Name", "Description", "Enabled", "Grouping", "Profiles", "Action"},
       {{"Protocol", 256}, {"Direction", kDirectionInbound}, {"Profiles", 7},
        {"Action", kActionBlock}, {"EdgeTraversal", false}, {"LocalPorts", std::string()}}},
      {with_profiles,
       {"Name", "Description", "Enabled", "Grouping", "Profiles", "Action"},
       {{"Profiles", 4}}},
  };
  for (const auto& c : cases) {
    // A new script for each case starts the record and both counters afresh.
    ScriptedAutomation script;
    script.profiles_in_force = 7;
    auto added = FirewallRuleAddAdvanced(script, c.rule);
    ASSERT_TRUE(added.ok()) << c.rule.name << ": " << added.error().message();
    EXPECT_TRUE(*added) << c.rule.name;
    EXPECT_EQ(script.puts, c.puts) << c.rule.name;
    // One call initialises the thread exactly once, and the next check expects it to be undone
    // exactly once.
    EXPECT_EQ(script.initialized, 1) << c.rule.name;
    EXPECT_EQ(script.uninitialized, 1) << c.rule.name;
    auto stored = StoredRulesNamed(c.rule.name);
    ASSERT_EQ(stored.size(), 1u) << c.rule.name;
    // Variants compare by type as well as value, so an integer stored in place of a flag would not
    // pass.
    for (const auto& [property, value] : c.stored) {
      EXPECT_TRUE(stored[0][property] == value) << c.rule.name << " " << property;
    }
  }

  // Without an answer of ours, the system's back end reports every profile as in force.
  FirewallRule system_profiles = bare;
  // Runs without a script, so the zero profiles are resolved by the system's own answer, 0x1 | 0x2
  // | 0x4 = 7.
  system_profiles.name = "rule with the system's profiles";
  ASSERT_TRUE(FirewallRuleAddAdvanced(system_profiles).ok());
  EXPECT_TRUE(StoredRulesNamed(system_profiles.name)[0]["Profiles"] == Variant(0x7));
}

TEST(FirewallRuleTest, EachFailedStepReportsItselfAndAddsNothing) {
  // An existing rule, so that the duplicate check has an item to fetch and name.
  ASSERT_TRUE(FirewallRuleAddAdvanced(FullRule("existing rule")).ok());
  // The duplicate check reports through two layers, and the outer text comes first.
  const std::string dup = "Error while checking rules for duplicate: ";
  struct Case {
    std::string step;
    std::string message;
  };
  // The cases follow the order in which the code reaches the steps, except that the puts, appended
  // below, come before `Add` in a real call. The two steps that fail on an item's name end without
  // the injected text, because that message leaves its cause out.
  std::vector<Case> cases = {
      {"Initialize", "Failed to initialize COM: injected failure"},
      {"Create HNetCfg.FwPolicy2", "Failed to create FwPolicy Object: injected failure"},
      {"QueryDispatch HNetCfg.FwPolicy2", "Failed to create FwPolicy Object (2): injected failure"},
      {"Get CurrentProfileTypes", "Failed to get CurrentProfiles: injected failure"},
      {"Get Rules", "Failed to get Rules: injected failure"},
      {"QueryDispatch Rules", "Failed to get Rules: injected failure"},
      {"Get _NewEnum", dup + "Failed to get enumeration property on Rules: injected failure"},
      {"QueryEnumVariant", dup + "Failed to cast enum to correct type: injected failure"},
      {"Nil _NewEnum", dup + "can't get IEnumVARIANT, enum is nil"},
      {"Next", dup + "Failed to seek next Rule item: injected failure"},
      {"Get Name", dup + "Failed to get Property (Name) of Rule"},
      {"QueryDispatch item", dup + "Failed to get Property (Name) of Rule"},
      {"Create HNetCfg.FWRule", "Error creating Rule object: injected failure"},
      {"QueryDispatch HNetCfg.FWRule", "Error creating Rule object (2): injected failure"},
      {"Call Add", "Error adding Rule: injected failure"},
  };
  // One more case for each of the sixteen properties. A put step can only fail if the property is
  // sent, which is why these cases start from the full rule.
  for (const char* property :
       {"Name", "Description", "Applicationname", "ServiceName", "Protocol", "IcmpTypesAndCodes",
        "LocalPorts", "RemotePorts", "LocalAddresses", "RemoteAddresses", "Direction", "Enabled",
        "Grouping", "Profiles", "Action", "EdgeTraversal"}) {
    cases.push_back({std::string("Put ") + property, std::string("Error setting property (") +
                                                         property +
                                                         ") of Rule: injected failure"});
  }
  // The existing rule is already counted, so the number must stay the same through all the
  // failures.
  const size_t before = StoredRules().size();
  for (const auto& c : cases) {
    ScriptedAutomation script;
    script.fail = c.step;
    FirewallRule rule = FullRule("failing rule");
    // The full rule sets profiles to 2, with which `CurrentProfileTypes` is never read and its
    // failure step would not be reached.
    rule.profiles = 0;
    auto added = FirewallRuleAddAdvanced(script, rule);
    ASSERT_FALSE(added.ok()) << c.step;
    EXPECT_EQ(added.error().message(), c.message) << c.step;
    // Messages with another ending come from errors made without the injected one as cause, so
    // there is nothing to look for in them.
    if (c.message.ends_with("injected failure")) {
      EXPECT_TRUE(added.error().Is(Injected())) << c.step;  // the cause is kept, not copied
    }
    // The thread is left as it was found.
    EXPECT_EQ(script.uninitialized, script.initialized) << c.step;
  }
  // Checked once after the loop: a rule added by any one of the cases would raise the count.
  EXPECT_EQ(StoredRules().size(), before);

  // A fetch that fails without an item is the end of the collection.
  ScriptedAutomation script;
  // The duplicate search sees no rules and no error, so the name counts as new and the call goes
  // on to add the rule.
  script.fail = "Next without item";
  auto added = FirewallRuleAddAdvanced(script, FullRule("rule after a silent end"));
  ASSERT_TRUE(added.ok()) << added.error().message();
  EXPECT_TRUE(*added);
}

// Eight threads add the same name at once. Each initialises the automation layer for itself, and
// the mutex makes one of them add the rule while the other seven find it and return false without
// an error.
TEST(FirewallRuleTest, RacingCallsAddOneRule) {
  constexpr int kThreads = 8;
  // Atomic because the threads count at the same time.
  std::atomic<int> added{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      auto r = FirewallRuleAddAdvanced(FullRule("raced rule"));
      if (!r.ok()) {
        ++failed;
      } else if (*r) {
        ++added;
      }
    });
  }
  // The counters and the table are read only after every thread has finished; the lambdas also
  // refer to locals of this test, which must outlive them.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(added.load(), 1);
  // Looks at the table itself, so the check does not rest only on what the calls returned.
  EXPECT_EQ(StoredRulesNamed("raced rule").size(), 1u);
}

}  // namespace
}  // namespace nimbat::winfw
