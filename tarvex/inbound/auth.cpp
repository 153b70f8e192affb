/*
 * Builds a table of names and passwords once, then checks proxy clients against it without
 * changing it.
 */
#include "tarvex/inbound/auth.h"

namespace tarvex::inbound {

namespace {

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  // The loop length follows b, the stored password; a shorter a is padded with zeros, and diff
  // starting at 1 still fails it.
  for (size_t i = 0; i < b.size(); ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ static_cast<unsigned char>(b[i]));
  }
  return diff == 0;
}

}  // namespace

Authenticator::Authenticator(const std::vector<option::AuthUser>& users) {
  for (const auto& u : users) users_[u.username].push_back(u.password);
}

bool Authenticator::Verify(std::string_view user, std::string_view password) const {
  auto it = users_.find(user);
  if (it == users_.end()) return false;
  bool ok = false;
  // There is no early exit on a match, so each stored password is compared.
  for (const auto& p : it->second) ok |= ConstantTimeEqual(password, p);
  return ok;
}

std::shared_ptr<const Authenticator> NewAuthenticator(const std::vector<option::AuthUser>& users) {
  if (users.empty()) return nullptr;
  return std::make_shared<Authenticator>(users);
}

}  // namespace tarvex::inbound
