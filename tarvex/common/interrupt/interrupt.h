#pragma once

// Interrupt groups: the connections dialled through an outbound group, closed at once when the
// group switches to another member.
//
// Every connection dialled through the group is registered with `NewConn` or `NewPacketConn`,
// which wrap it so that it leaves the group when it is closed. A group marks the context of
// each connection routed to it from an inbound (`ContextWithIsExternalConnection`); dials made
// under such a context register as external. `Interrupt(false)` closes the connections that are
// not external, `Interrupt(true)` all of them.
//
// Thread safety: every operation may be called from any thread. One lock guards the list; the
// connections are closed after it is released, so a close that takes long, or that registers
// another connection, never holds up the group. Reads and writes never take the lock.

#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "tarvex/adapter/stream.h"
#include "tarvex/common/context.h"

namespace tarvex::common::interrupt {

namespace internal {
struct Entry;
}  // namespace internal

class Group : public std::enable_shared_from_this<Group> {
 public:
  // Registers `conn` and returns it wrapped: every operation passes straight to `conn`
  // (`Lower` and `NativeHandle` included, so copy loops may bypass the wrapper); `Close`
  // leaves the group, then closes `conn`. The wrapper owns `conn`: destroying it closes `conn`.
  adapter::StreamPtr NewConn(adapter::StreamPtr conn, bool is_external);
  adapter::PacketConnPtr NewPacketConn(adapter::PacketConnPtr conn, bool is_external);

  // Closes every registered connection that is not external, or every one when
  // `interrupt_external` is set, in registration order, and forgets them. A connection closed
  // here and later closed through its wrapper is closed once: connections' `Close` is
  // idempotent.
  void Interrupt(bool interrupt_external);

 private:
  friend std::shared_ptr<Group> NewGroup();
  template <class Layer>
  friend class Wrapper;
  Group() = default;

  std::shared_ptr<internal::Entry> Register(std::function<void()> close, bool is_external);
  // Takes `entry` out of the list if it is still there.
  void Leave(internal::Entry& entry);

  std::mutex access_;
  std::list<std::shared_ptr<internal::Entry>> connections_;  // guarded by access_
};

// An empty group.
std::shared_ptr<Group> NewGroup();

// A child of `ctx` that carries the external-connection mark.
Context ContextWithIsExternalConnection(const Context& ctx);
// Whether `ctx` carries the mark.
bool IsExternalConnectionFromContext(const Context& ctx);

}  // namespace tarvex::common::interrupt
