/*
 * Runs the rule creation twice and reads the stored rules back through the automation layer, to
 * show that the second call succeeds without adding a duplicate.
 */
#include "nimbat/firewall.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "nimbat/winfw/automation.h"

namespace nimbat {
namespace {

using winfw::Variant;

// The properties of the process's rule named `name`; empty when there is none.
std::map<std::string, Variant> StoredRule(const std::string& name, int* count) {
  winfw::Automation& a = winfw::SystemAutomation();
  std::map<std::string, Variant> found;
  *count = 0;
  // Paired with the Uninitialize at the end. The objects obtained in between live in an inner
  // block, so these references are released before that call.
  EXPECT_TRUE(a.Initialize().ok());
  {
    auto policy = *(*a.CreateObject("HNetCfg.FwPolicy2"))->QueryDispatch();
    auto rules = *std::get<std::shared_ptr<winfw::Object>>(*policy->GetProperty("Rules"))
                      ->QueryDispatch();
    auto enumerator =
        *std::get<std::shared_ptr<winfw::Object>>(*rules->GetProperty("_NewEnum"))
             ->QueryEnumVariant();
    // The enumerator signals its end with an empty item.
    for (auto f = enumerator->Next(); f.item; f = enumerator->Next()) {
      auto rule = *std::get<std::shared_ptr<winfw::Object>>(*f.item)->QueryDispatch();
      if (std::get<std::string>(*rule->GetProperty("Name")) != name) continue;
      // Counting goes on after a match, which is how a duplicate rule would show up.
      ++*count;
      for (const char* p : {"Name", "Description", "Applicationname", "Protocol", "Direction",
                            "Action", "Profiles", "Enabled", "EdgeTraversal", "LocalPorts",
                            "RemoteAddresses", "Grouping"}) {
        found[p] = *rule->GetProperty(p);
      }
    }
  }
  a.Uninitialize();
  return found;
}

TEST(FixWindowsFirewallTest, AddsTheProgramsRuleOnce) {
  // The code under test uses the first argument without resolving links, so the test expects to be
  // started by a path that leads to the binary without symbolic links.
  const std::string program =
      std::filesystem::weakly_canonical(std::filesystem::read_symlink("/proc/self/exe")).string();
  const std::string name = "nimbat (" + program + ")";
  for (int call = 0; call < 2; ++call) {
    auto s = FixWindowsFirewall();
    ASSERT_TRUE(s.ok()) << "call " << call << ": " << s.error().message();
    int count = 0;
    auto rule = StoredRule(name, &count);
    EXPECT_EQ(count, 1) << "call " << call;
    const std::map<std::string, Variant> want = {
        {"Name", name},
        {"Description", std::string()},
        {"Applicationname", program},
        {"Protocol", 6},
        {"Direction", 1},
        {"Action", 1},
        {"Profiles", 7},  // the profiles in force
        {"Enabled", true},
        {"EdgeTraversal", false},
        {"LocalPorts", std::string()},         // the new rule's defaults
        {"RemoteAddresses", std::string("*")},
        {"Grouping", std::string()},
    };
    // Whole maps are compared, so a missing property, a different value or a different variant
    // type all fail.
    EXPECT_TRUE(rule == want) << "call " << call;
  }
}

}  // namespace
}  // namespace nimbat
