/*
 * Builds failures as shared, immutable nodes and answers questions by walking them. Wrap and Join
 * link existing nodes under a new one and compose its text at once, so message() only hands out a
 * stored string. Is and code() go down through causes and members recursively, and an empty Error
 * ends each branch.
 */
#include "tarvex/common/error.h"

#include <unordered_set>

namespace tarvex {

struct Error::Impl {
  std::string text;
  Error cause;                 // set for wrapped failures
  std::vector<Error> members;  // set for joined failures
  std::error_code code;        // set for failures made from an error code
};

namespace {

// message() returns a reference, so the empty error needs a string that outlives the call.
const std::string& EmptyText() {
  static const std::string empty;
  return empty;
}

// Only joins are opened. A wrapped join has no members of its own, so "x: a | b" stays one entry.
void Flatten(const Error& e, std::vector<Error>& out) {
  if (!e) return;
  auto members = e.Members();
  if (members.empty()) {
    out.push_back(e);
    return;
  }
  for (const auto& m : members) Flatten(m, out);
}

}  // namespace

Error Error::New(std::string text) {
  auto impl = std::make_shared<Impl>();
  impl->text = std::move(text);
  return Error(std::move(impl));
}

Error Error::FromCode(std::error_code code) { return FromCode(code, code.message()); }

Error Error::FromCode(std::error_code code, std::string text) {
  auto impl = std::make_shared<Impl>();
  impl->text = std::move(text);
  impl->code = code;
  return Error(std::move(impl));
}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  if (!cause) return Error();
  auto impl = std::make_shared<Impl>();
  impl->text.reserve(prefix.size() + 2 + cause.message().size());
  impl->text.append(prefix).append(": ").append(cause.message());
  impl->cause = cause;
  return Error(std::move(impl));
}

Error Error::Join(const std::vector<Error>& errors) {
  std::vector<Error> flat;
  for (const auto& e : errors) Flatten(e, flat);
  std::vector<Error> kept;
  // The views point into texts owned by the failures in flat, which must stay unchanged during the
  // loop.
  std::unordered_set<std::string_view> seen;
  for (const auto& e : flat) {
    if (e.message().empty()) continue;
    // Text decides here, not identity: of two different failures reading "EOF" the first stays,
    // and Is on the result does not find the second.
    if (!seen.insert(e.message()).second) continue;
    kept.push_back(e);
  }
  if (kept.empty()) return Error();
  if (kept.size() == 1) return kept.front();
  auto impl = std::make_shared<Impl>();
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) impl->text += " | ";
    impl->text += kept[i].message();
  }
  impl->members = std::move(kept);
  return Error(std::move(impl));
}

const std::string& Error::message() const { return impl_ ? impl_->text : EmptyText(); }

Error Error::Unwrap() const { return impl_ ? impl_->cause : Error(); }

std::vector<Error> Error::Members() const { return impl_ ? impl_->members : std::vector<Error>{}; }

bool Error::Is(const Error& target) const {
  // With an empty side, the answer is true only if both are empty.
  if (!impl_ || !target.impl_) return impl_ == target.impl_;
  if (impl_ == target.impl_) return true;
  if (impl_->cause.Is(target)) return true;
  for (const auto& m : impl_->members) {
    if (m.Is(target)) return true;
  }
  return false;
}

bool Error::Is(std::error_code code) const {
  if (!impl_) return false;
  // The first test keeps a zero code from matching failures that carry none.
  if (impl_->code && impl_->code == code) return true;
  if (impl_->cause.Is(code)) return true;
  for (const auto& m : impl_->members) {
    if (m.Is(code)) return true;
  }
  return false;
}

std::error_code Error::code() const {
  if (!impl_) return {};
  // The cause comes first, then members in order, then the own code, so the deepest code on the
  // first branch that has one wins.
  if (auto c = impl_->cause.code()) return c;
  for (const auto& m : impl_->members) {
    if (auto c = m.code()) return c;
  }
  return impl_->code;
}

}  // namespace tarvex
