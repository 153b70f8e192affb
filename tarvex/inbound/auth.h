#pragma once

// The user table of the local proxy inbounds: a user name maps to every password listed for
// it (a name that occurs several times in `users` accepts each of its passwords).

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tarvex/option/users.h"

namespace tarvex::inbound {

class Authenticator {
 public:
  explicit Authenticator(const std::vector<option::AuthUser>& users);

  // Whether `user` exists and `password` is one of its passwords. Compares passwords in time
  // that does not depend on where they differ.
  bool Verify(std::string_view user, std::string_view password) const;

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> users_;
};

// The table of `users`, or null when the list is empty (no authentication).
std::shared_ptr<const Authenticator> NewAuthenticator(const std::vector<option::AuthUser>& users);

}  // namespace tarvex::inbound
