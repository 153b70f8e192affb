/*
 * Forwards every dial and every routed connection to one current member, which sits behind a
 * mutex. New only copies the settings; Start turns the tags into outbounds and picks the first
 * current member, so it must finish before other threads use the group, because the member map is
 * read without a lock afterwards. Each operation takes its own reference to the current member
 * through Selected. SelectOutbound replaces it, saves the choice and then interrupts the
 * connections registered by the dial methods.
 */
#include "tarvex/outbound/group/selector.h"

#include "tarvex/common/service_registry.h"
#include "tarvex/log/values.h"

namespace tarvex::outbound::group {

Result<std::shared_ptr<Selector>> Selector::New(Context ctx, adapter::Router* router,
                                                std::shared_ptr<log::ContextLogger> logger,
                                                std::string tag,
                                                const option::SelectorOutboundOptions& options) {
  // Start and Now call tags_.front(), which needs at least one tag. This check is what guarantees
  // it.
  if (options.outbounds.empty()) return Error::New("missing tags");
  std::shared_ptr<Selector> s(new Selector());
  s->ctx_ = std::move(ctx);
  s->router_ = router;
  s->logger_ = std::move(logger);
  s->tag_ = std::move(tag);
  s->tags_ = options.outbounds;
  s->default_tag_ = options.default_;
  s->interrupt_external_connections_ = options.interrupt_exist_connections;
  return s;
}

Status Selector::Start() {
  // Stops at the first tag that cannot be resolved; the index in the message counts from zero. A
  // tag listed twice ends up as one map entry. With no router the first tag already fails.
  for (size_t i = 0; i < tags_.size(); ++i) {
    auto member = router_ != nullptr ? router_->Outbound(tags_[i]) : nullptr;
    if (!member) return Error::New(log::JoinValues("outbound ", i, " not found: ", tags_[i]));
    outbounds_[tags_[i]] = std::move(member);
  }
  // The group's own tag is the key in the cache file, so a group without a tag has nothing to look
  // up.
  if (!tag_.empty()) {
    if (auto cache = ServiceFromContext<adapter::CacheFile>(ctx_)) {
      std::string stored = cache->LoadSelected(tag_);
      // A stored name that is no longer a member falls through to the default and stays in the
      // cache file. Since this branch returns early, a wrong default tag goes unreported while the
      // stored choice is valid.
      if (auto it = outbounds_.find(stored); !stored.empty() && it != outbounds_.end()) {
        std::lock_guard lock(selected_mu_);
        selected_ = it->second;
        return Ok();
      }
    }
  }
  adapter::OutboundPtr chosen;
  if (!default_tag_.empty()) {
    auto it = outbounds_.find(default_tag_);
    if (it == outbounds_.end()) return Error::New("default outbound not found: " + default_tag_);
    chosen = it->second;
  } else {
    // The loop above has entered every tag, so operator[] finds an entry here and does not create
    // a null one.
    chosen = outbounds_[tags_.front()];
  }
  std::lock_guard lock(selected_mu_);
  selected_ = std::move(chosen);
  return Ok();
}

// Hands out a shared pointer, not a reference, so the member stays alive for a caller that is
// suspended in a dial while another thread switches.
adapter::OutboundPtr Selector::Selected() const {
  std::lock_guard lock(selected_mu_);
  return selected_;
}

std::vector<std::string> Selector::Network() const {
  auto member = Selected();
  if (!member) return {"tcp", "udp"};
  return member->Network();
}

std::string Selector::Now() const {
  auto member = Selected();
  if (!member) return tags_.front();
  return member->Tag();
}

bool Selector::SelectOutbound(const std::string& tag) {
  auto it = outbounds_.find(tag);
  if (it == outbounds_.end()) return false;
  {
    std::lock_guard lock(selected_mu_);
    // Compare and replace under one lock. Choosing the current member again ends here, so its
    // connections are not cut for nothing.
    if (selected_ == it->second) return true;
    selected_ = it->second;
  }
  if (!tag_.empty()) {
    if (auto cache = ServiceFromContext<adapter::CacheFile>(ctx_)) {
      // A failed save is only logged. The switch holds for this run, but the next Start will read
      // the older choice.
      if (auto status = cache->StoreSelected(tag_, tag); !status.ok() && logger_) {
        logger_->Error("store selected: ", status.error().message());
      }
    }
  }
  // Comes after the replacement, so a client that reconnects because its connection was closed is
  // already sent to the new member.
  interrupt_group_->Interrupt(interrupt_external_connections_);
  return true;
}

// `network` is a view that is passed on across the suspension, so its characters must outlive the
// whole dial.
asio::awaitable<Result<adapter::StreamPtr>> Selector::DialContext(Context ctx,
                                                                  std::string_view network,
                                                                  Destination destination) {
  auto member = Selected();
  if (!member) co_return Error::New("missing supported outbound");
  auto conn = co_await member->DialContext(ctx, network, std::move(destination));
  if (!conn.ok()) co_return conn.error();
  // Registration is what lets a later switch close this connection. The mark read from the context
  // says whether it counts as external, and those are closed only when the group was configured
  // so.
  co_return interrupt_group_->NewConn(std::move(*conn),
                                      common::interrupt::IsExternalConnectionFromContext(ctx));
}

asio::awaitable<Result<adapter::PacketConnPtr>> Selector::ListenPacket(Context ctx,
                                                                       Destination destination) {
  auto member = Selected();
  if (!member) co_return Error::New("missing supported outbound");
  auto conn = co_await member->ListenPacket(ctx, std::move(destination));
  if (!conn.ok()) co_return conn.error();
  co_return interrupt_group_->NewPacketConn(
      std::move(*conn), common::interrupt::IsExternalConnectionFromContext(ctx));
}

asio::awaitable<Status> Selector::NewConnection(Context ctx, adapter::StreamPtr conn,
                                                adapter::InboundContext metadata) {
  auto member = Selected();
  if (!member) co_return Error::New("missing supported outbound");
  // The mark travels with the context, so a dial made further down with it can be told apart from
  // a plain one.
  co_return co_await member->NewConnection(common::interrupt::ContextWithIsExternalConnection(ctx),
                                           std::move(conn), std::move(metadata));
}

asio::awaitable<Status> Selector::NewPacketConnection(Context ctx, adapter::PacketConnPtr conn,
                                                      adapter::InboundContext metadata) {
  auto member = Selected();
  if (!member) co_return Error::New("missing supported outbound");
  co_return co_await member->NewPacketConnection(
      common::interrupt::ContextWithIsExternalConnection(ctx), std::move(conn),
      std::move(metadata));
}

}  // namespace tarvex::outbound::group
