#include "tarvex/common/interrupt/interrupt.h"

#include <vector>

#include "tarvex/adapter/passthrough.h"

namespace tarvex::common::interrupt {

namespace internal {

struct Entry {
  std::function<void()> close;
  bool is_external = false;
  bool in_list = false;                                 // guarded by the group's lock
  std::list<std::shared_ptr<Entry>>::iterator element;  // valid while in_list
};

}  // namespace internal

using internal::Entry;

std::shared_ptr<Entry> Group::Register(std::function<void()> close, bool is_external) {
  auto entry = std::make_shared<Entry>();
  entry->close = std::move(close);
  entry->is_external = is_external;
  std::lock_guard lock(access_);
  entry->element = connections_.insert(connections_.end(), entry);
  entry->in_list = true;
  return entry;
}

void Group::Leave(Entry& entry) {
  std::lock_guard lock(access_);
  if (!entry.in_list) return;
  connections_.erase(entry.element);
  entry.in_list = false;
}

void Group::Interrupt(bool interrupt_external) {
  std::vector<std::shared_ptr<Entry>> closing;
  {
    std::lock_guard lock(access_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (interrupt_external || !(*it)->is_external) {
        (*it)->in_list = false;
        closing.push_back(std::move(*it));
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Outside the lock: a close may take long, or reach back into the group.
  for (const auto& entry : closing) entry->close();
}

// The wrapper of both kinds: `Layer` is the pass-through base for the contract. It leaves the
// group when closed and passes everything else on, the lower socket included.
template <class Layer>
class Wrapper final : public Layer {
 public:
  template <class LowerPtr>
  Wrapper(std::shared_ptr<Group> group, LowerPtr lower, std::shared_ptr<Entry> entry)
      : Layer(std::move(lower)), group_(std::move(group)), entry_(std::move(entry)) {}
  ~Wrapper() override { Close(); }

  void Close() override {
    group_->Leave(*entry_);
    this->lower_->Close();
  }

 private:
  const std::shared_ptr<Group> group_;
  const std::shared_ptr<Entry> entry_;
};

adapter::StreamPtr Group::NewConn(adapter::StreamPtr conn, bool is_external) {
  auto entry = Register([conn] { conn->Close(); }, is_external);
  return std::make_shared<Wrapper<adapter::PassthroughStream>>(shared_from_this(), std::move(conn),
                                                               std::move(entry));
}

adapter::PacketConnPtr Group::NewPacketConn(adapter::PacketConnPtr conn, bool is_external) {
  auto entry = Register([conn] { conn->Close(); }, is_external);
  return std::make_shared<Wrapper<adapter::PassthroughPacketConn>>(
      shared_from_this(), std::move(conn), std::move(entry));
}

std::shared_ptr<Group> NewGroup() { return std::shared_ptr<Group>(new Group()); }

namespace {

// A private key: no other part can set or read the mark by type.
struct ExternalConnectionMark {};

}  // namespace

Context ContextWithIsExternalConnection(const Context& ctx) {
  return WithValue(ctx, ExternalConnectionMark{});
}

bool IsExternalConnectionFromContext(const Context& ctx) {
  return ctx.Value<ExternalConnectionMark>() != nullptr;
}

}  // namespace tarvex::common::interrupt
