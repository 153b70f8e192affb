#pragma once

// A small late-bound automation layer: objects made from a program identifier, asked for their
// dispatch interface (properties read and written and methods called by name) or their
// enumerator interface, with values passed as variants, and an initialisation that each thread
// makes before its first object and undoes after its last. The firewall code speaks only this
// layer.
//
// The system's back end (`SystemAutomation`) knows two identifiers: "HNetCfg.FwPolicy2", the
// firewall policy (`CurrentProfileTypes`, `Rules`), and "HNetCfg.FWRule", a new rule (its
// properties). The policy's rule collection has `_NewEnum`, `Count` and the method `Add`. On
// this platform the rules live in one table of the process and change nothing on the system:
// Linux firewalls have no per-program rule for the table to stand for.
//
// Thread safety: the system back end may be used from any number of threads at once; each
// thread initialises for itself. Objects may be shared between threads.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "tarvex/common/error.h"

namespace nimbat::winfw {

class Dispatch;
class EnumVariant;

// An object as created (the unknown interface), asked for the interfaces it has.
class Object {
 public:
  virtual ~Object() = default;

  // The dispatch interface; fails when the object has none.
  virtual tarvex::Result<std::shared_ptr<Dispatch>> QueryDispatch() = 0;
  // The enumerator interface; fails when the object has none.
  virtual tarvex::Result<std::shared_ptr<EnumVariant>> QueryEnumVariant() = 0;
};

// A value passed to or returned by a dispatch interface: nothing, a 32-bit integer, a flag, a
// text or an object.
using Variant = std::variant<std::monostate, int32_t, bool, std::string, std::shared_ptr<Object>>;

// Properties and methods by name.
class Dispatch {
 public:
  virtual ~Dispatch() = default;

  virtual tarvex::Result<Variant> GetProperty(std::string_view name) = 0;
  virtual tarvex::Status PutProperty(std::string_view name, const Variant& value) = 0;
  virtual tarvex::Result<Variant> CallMethod(std::string_view name,
                                             std::span<const Variant> args) = 0;
};

// Walks a collection one item at a time.
class EnumVariant {
 public:
  virtual ~EnumVariant() = default;

  struct Fetched {
    // Unset at the end of the collection.
    std::optional<Variant> item;
    // A failure of the fetch, which may come with or without an item.
    tarvex::Error error;
  };
  virtual Fetched Next() = 0;
};

class Automation {
 public:
  virtual ~Automation() = default;

  // Prepares the calling thread for objects (the multithreaded model). Only the first call of
  // a thread succeeds; a call on a thread that is already initialised fails.
  virtual tarvex::Status Initialize() = 0;
  // Undoes the calling thread's `Initialize`.
  virtual void Uninitialize() = 0;
  // A new object of the program identifier; fails on a thread that is not initialised and for
  // an identifier the back end does not know.
  virtual tarvex::Result<std::shared_ptr<Object>> CreateObject(std::string_view prog_id) = 0;
};

// The process's back end (see above). Lives as long as the process.
Automation& SystemAutomation();

}  // namespace nimbat::winfw
