#include "tarvex/common/interrupt/interrupt.h"

#include <vector>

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

// The wrapper of both kinds: `Base` is the contract, `Inner` the shared pointer to it.
template <class Base, class Inner>
class Wrapper;

template <class Inner>
class Wrapper<adapter::Stream, Inner> final : public adapter::Stream {
 public:
  Wrapper(std::shared_ptr<Group> group, Inner inner, std::shared_ptr<Entry> entry)
      : group_(std::move(group)), inner_(std::move(inner)), entry_(std::move(entry)) {}
  ~Wrapper() override { Close(); }

  // Stream implementation.
  adapter::Executor GetExecutor() override { return inner_->GetExecutor(); }
  adapter::asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    return inner_->ReadSome(buf);
  }
  adapter::asio::awaitable<Status> Write(std::span<const uint8_t> buf) override {
    return inner_->Write(buf);
  }
  adapter::asio::awaitable<Status> CloseWrite() override { return inner_->CloseWrite(); }
  void Close() override {
    group_->Leave(*entry_);
    inner_->Close();
  }
  Destination LocalAddr() const override { return inner_->LocalAddr(); }
  Destination RemoteAddr() const override { return inner_->RemoteAddr(); }
  bool SetReadDeadline(adapter::Deadline deadline) override {
    return inner_->SetReadDeadline(deadline);
  }
  adapter::Stream* Lower() override { return inner_.get(); }
  int NativeHandle() const override { return inner_->NativeHandle(); }
  void AddSplicedBytes(size_t read, size_t written) override {
    inner_->AddSplicedBytes(read, written);
  }

 private:
  const std::shared_ptr<Group> group_;
  const Inner inner_;
  const std::shared_ptr<Entry> entry_;
};

template <class Inner>
class Wrapper<adapter::PacketConn, Inner> final : public adapter::PacketConn {
 public:
  Wrapper(std::shared_ptr<Group> group, Inner inner, std::shared_ptr<Entry> entry)
      : group_(std::move(group)), inner_(std::move(inner)), entry_(std::move(entry)) {}
  ~Wrapper() override { Close(); }

  // PacketConn implementation.
  adapter::Executor GetExecutor() override { return inner_->GetExecutor(); }
  adapter::asio::awaitable<Result<std::pair<size_t, Destination>>> ReadFrom(
      std::span<uint8_t> buf) override {
    return inner_->ReadFrom(buf);
  }
  adapter::asio::awaitable<Status> WriteTo(std::span<const uint8_t> packet,
                                           const Destination& dest) override {
    return inner_->WriteTo(packet, dest);
  }
  void Close() override {
    group_->Leave(*entry_);
    inner_->Close();
  }
  Destination LocalAddr() const override { return inner_->LocalAddr(); }
  bool SetReadDeadline(adapter::Deadline deadline) override {
    return inner_->SetReadDeadline(deadline);
  }
  adapter::PacketConn* Lower() override { return inner_.get(); }
  int NativeHandle() const override { return inner_->NativeHandle(); }

 private:
  const std::shared_ptr<Group> group_;
  const Inner inner_;
  const std::shared_ptr<Entry> entry_;
};

adapter::StreamPtr Group::NewConn(adapter::StreamPtr conn, bool is_external) {
  auto entry = Register([conn] { conn->Close(); }, is_external);
  return std::make_shared<Wrapper<adapter::Stream, adapter::StreamPtr>>(
      shared_from_this(), std::move(conn), std::move(entry));
}

adapter::PacketConnPtr Group::NewPacketConn(adapter::PacketConnPtr conn, bool is_external) {
  auto entry = Register([conn] { conn->Close(); }, is_external);
  return std::make_shared<Wrapper<adapter::PacketConn, adapter::PacketConnPtr>>(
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
