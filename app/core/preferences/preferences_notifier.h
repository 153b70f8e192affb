#pragma once

// The state holders of a preference. `PreferencesProvider::Create` gives a kept-alive holder
// whose notifier is built on first use; `CreateAutoDispose` gives one whose notifier is dropped
// when its last listener leaves and read again on the next use. A notifier's state is its entry's
// `Read()` and changes only through `Update`, `UpdateRaw` and `Reset`; holders do not watch the
// store.
//
// Used on the UI thread only.

#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/preferences/preferences_entry.h"

namespace app::core::preferences {

template <class T, class P>
class PreferencesProvider;

template <class T, class P = T>
class PreferencesNotifier {
 public:
  PreferencesNotifier(PreferencesProvider<T, P>* provider, PreferencesEntry<T, P> entry,
                      std::vector<T> possible_values)
      : provider_(provider),
        entry_(std::move(entry)),
        possible_values_(std::move(possible_values)),
        state_(entry_.Read()) {}

  const T& state() const { return state_; }
  PreferencesEntry<T, P>& entry() { return entry_; }
  const std::vector<T>& possible_values() const { return possible_values_; }

  // The state becomes `value` only when the write answers true.
  void Update(const T& value) {
    if (entry_.Write(value)) SetState(value);
  }
  void UpdateRaw(const P& raw) {
    if (auto value = entry_.WriteRaw(raw)) SetState(*value);
  }
  // Removes the key, then the holder is rebuilt and reads its default again.
  void Reset() {
    entry_.Remove();
    provider_->Invalidate();
  }

 private:
  void SetState(const T& value) {
    state_ = value;
    provider_->Notify(state_);
  }

  PreferencesProvider<T, P>* provider_;
  PreferencesEntry<T, P> entry_;
  std::vector<T> possible_values_;
  T state_;
};

template <class T, class P = T>
class PreferencesProvider {
 public:
  using Listener = std::function<void(const T&)>;

  struct Options {
    // Called when the notifier is built; a value replaces the default.
    std::function<std::optional<T>()> default_value_function;
    typename PreferencesEntry<T, P>::Mapping mapping;
    std::vector<T> possible_values;
  };

  // Ends a listener's subscription when destroyed.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(PreferencesProvider* provider, typename std::list<Listener>::iterator it)
        : provider_(provider), it_(it) {}
    Subscription(Subscription&& other) noexcept { *this = std::move(other); }
    Subscription& operator=(Subscription&& other) noexcept {
      Cancel();
      provider_ = std::exchange(other.provider_, nullptr);
      it_ = other.it_;
      return *this;
    }
    ~Subscription() { Cancel(); }
    void Cancel() {
      if (provider_) std::exchange(provider_, nullptr)->Unlisten(it_);
    }

   private:
    PreferencesProvider* provider_ = nullptr;
    typename std::list<Listener>::iterator it_;
  };

  static std::unique_ptr<PreferencesProvider> Create(std::shared_ptr<PreferencesStore> store,
                                                     std::string key, T default_value,
                                                     Options options = {}) {
    return std::unique_ptr<PreferencesProvider>(new PreferencesProvider(
        std::move(store), std::move(key), std::move(default_value), std::move(options), false));
  }
  // A boolean key with default false, no mapping, validator or possible values.
  static std::unique_ptr<PreferencesProvider> CreateAutoDispose(
      std::shared_ptr<PreferencesStore> store, std::string key) requires std::is_same_v<T, bool> {
    return std::unique_ptr<PreferencesProvider>(
        new PreferencesProvider(std::move(store), std::move(key), false, {}, true));
  }

  PreferencesNotifier<T, P>& Notifier() {
    if (!notifier_) {
      PreferencesEntry<T, P> entry(store_, key_, default_value_, options_.mapping);
      if (options_.default_value_function) {
        if (auto value = options_.default_value_function()) entry.set_default_value(*value);
      }
      notifier_ = std::make_unique<PreferencesNotifier<T, P>>(this, std::move(entry),
                                                              options_.possible_values);
    }
    return *notifier_;
  }
  const T& Read() { return Notifier().state(); }
  bool built() const { return notifier_ != nullptr; }

  // Listeners hear every new state, including the one a rebuild reads.
  [[nodiscard]] Subscription Listen(Listener listener) {
    listeners_.push_back(std::move(listener));
    Notifier();
    return Subscription(this, std::prev(listeners_.end()));
  }

  // Drops the notifier; with listeners it is rebuilt at once and they hear its state.
  void Invalidate() {
    notifier_.reset();
    if (!listeners_.empty()) Notify(Notifier().state());
  }

 private:
  friend class PreferencesNotifier<T, P>;

  PreferencesProvider(std::shared_ptr<PreferencesStore> store, std::string key, T default_value,
                      Options options, bool auto_dispose)
      : store_(std::move(store)),
        key_(std::move(key)),
        default_value_(std::move(default_value)),
        options_(std::move(options)),
        auto_dispose_(auto_dispose) {}

  void Notify(const T& state) {
    for (auto& listener : listeners_) listener(state);
  }
  void Unlisten(typename std::list<Listener>::iterator it) {
    listeners_.erase(it);
    if (auto_dispose_ && listeners_.empty()) notifier_.reset();
  }

  std::shared_ptr<PreferencesStore> store_;
  std::string key_;
  T default_value_;
  Options options_;
  bool auto_dispose_;
  std::unique_ptr<PreferencesNotifier<T, P>> notifier_;
  std::list<Listener> listeners_;
};

}  // namespace app::core::preferences
