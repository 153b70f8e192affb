/*
 * Builds an inbound TCP allow rule for the running program from its start path and hands it to the
 * firewall layer, returning whatever error comes back.
 */
#include "nimbat/firewall.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "nimbat/winfw/winfw.h"

namespace nimbat {

namespace {

// The first command-line argument, made absolute.
tarvex::Result<std::string> ProgramPath() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  if (!in) return tarvex::Error::New("cannot read the command line");
  std::string arg0;
  // Arguments in this file are separated by NUL bytes, so reading up to the first one yields the
  // program's argument alone, spaces included.
  std::getline(in, arg0, '\0');
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(arg0, ec);
  if (ec) return tarvex::Error::FromCode(ec);
  // Removes "." and ".." by text alone; symbolic links are not resolved.
  return absolute.lexically_normal().string();
}

}  // namespace

tarvex::Status FixWindowsFirewall() {
  TVX_ASSIGN_OR_RETURN(std::string path, ProgramPath());
  winfw::FirewallRule rule;
  rule.name = "nimbat (" + path + ")";
  rule.application_name = path;
  rule.protocol = winfw::kProtocolTCP;
  rule.direction = winfw::kDirectionInbound;
  rule.action = winfw::kActionAllow;
  rule.profiles = 0;  // the profiles in force when the rule is added
  rule.enabled = true;
  return winfw::FirewallRuleAddAdvanced(rule).error();
}

}  // namespace nimbat
