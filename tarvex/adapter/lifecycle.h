#pragma once

// The stage hooks of the engine's parts. The engine runs its stages on one task, one part after
// another; a stage may wait for I/O and is never called on an I/O thread.

#include "tarvex/common/error.h"

namespace tarvex::adapter {

// A part with a start and a close: started once, closed once.
class Service {
 public:
  virtual ~Service() = default;

  virtual Status Close() = 0;
  virtual Status Start() = 0;
};

// An optional stage before `Start`.
class PreStarter {
 public:
  virtual ~PreStarter() = default;

  virtual Status PreStart() = 0;
};

// An optional stage after every inbound has started.
class PostStarter {
 public:
  virtual ~PostStarter() = default;

  virtual Status PostStart() = 0;
};

// Told, and waited for, after the default network interface changed.
class InterfaceUpdateListener {
 public:
  virtual ~InterfaceUpdateListener() = default;

  virtual void InterfaceUpdated() = 0;
};

}  // namespace tarvex::adapter
