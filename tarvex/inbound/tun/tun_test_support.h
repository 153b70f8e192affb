#pragma once

// Test doubles of the TUN inbound's tests: a platform whose `OpenTun` hands back what the test
// gives it (and records the options it was asked with), and a device that is both the
// platform's device and a stack's device over a device the test made.

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "nimbat/stack.h"
#include "tarvex/adapter/platform.h"
#include "tarvex/common/errors.h"

namespace tarvex::inbound::tun::testing {

// A platform device over `inner`: packets, endpoints and close go to it.
class PlatformTun final : public adapter::TunDevice, public nimbat::GVisorTun {
 public:
  PlatformTun(std::string name, std::shared_ptr<nimbat::GVisorTun> inner)
      : name_(std::move(name)), inner_(std::move(inner)) {}

  std::string Name() const override { return name_; }
  Status Close() override { return inner_->Close(); }
  Result<size_t> Read(std::span<uint8_t> buffer) override { return inner_->Read(buffer); }
  Result<size_t> Write(std::span<const uint8_t> packet) override { return inner_->Write(packet); }
  Status WriteVectorised(nimbat::PacketPieces packet) override {
    return inner_->WriteVectorised(packet);
  }
  Result<std::shared_ptr<nimbat::LinkEndpoint>> NewEndpoint() override {
    return inner_->NewEndpoint();
  }

 private:
  std::string name_;
  std::shared_ptr<nimbat::GVisorTun> inner_;
};

// A device that carries no packets.
class NamedOnlyTun final : public adapter::TunDevice {
 public:
  std::string Name() const override { return "named0"; }
  Status Close() override {
    closed = true;
    return Ok();
  }
  bool closed = false;
};

// Answers like a host that leaves everything to the engine, except `OpenTun`.
class TestPlatform final : public adapter::PlatformInterface {
 public:
  Result<std::shared_ptr<adapter::TunDevice>> device = ErrInvalidArgument();
  bool include_all_networks = false;

  std::optional<adapter::TunOptions> OpenedWith() {
    std::lock_guard lock(mu_);
    return opened_with_;
  }

  Status Initialize(const Context&, adapter::Router*) override { return Ok(); }
  bool UsePlatformDefaultInterfaceMonitor() override { return false; }
  std::shared_ptr<adapter::DefaultInterfaceMonitor> CreateDefaultInterfaceMonitor(
      std::shared_ptr<log::ContextLogger>) override {
    return nullptr;
  }
  bool UnderNetworkExtension() override { return false; }
  bool IncludeAllNetworks() override { return include_all_networks; }
  bool UsePlatformInterfaceGetter() override { return false; }
  Result<std::vector<adapter::NetworkInterface>> Interfaces() override {
    return std::vector<adapter::NetworkInterface>();
  }
  bool UsePlatformAutoDetectInterfaceControl() override { return false; }
  Status AutoDetectInterfaceControl(int) override { return Ok(); }
  Result<std::shared_ptr<adapter::TunDevice>> OpenTun(
      const adapter::TunOptions& options, const option::TunPlatformOptions&) override {
    std::lock_guard lock(mu_);
    opened_with_ = options;
    return device;
  }
  void ClearDNSCache() override {}
  adapter::WIFIState ReadWIFIState() override { return {}; }
  Status SendNotification(const adapter::Notification&) override { return Ok(); }
  Result<adapter::ProcessInfo> FindProcessInfo(const Context&, std::string_view,
                                               const Destination&, const Destination&) override {
    return ErrProcessNotFound();
  }

 private:
  std::mutex mu_;
  std::optional<adapter::TunOptions> opened_with_;
};

}  // namespace tarvex::inbound::tun::testing
