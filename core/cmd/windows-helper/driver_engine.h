#pragma once

// `verifiedDriverEngine`: the driver checks around every engine the tunnel service starts.
//
// `Start` prepares the driver from the release (its "driver" package, the store count, the
// service entry checked without the requirement, publishing when the store holds no package),
// then starts the wrapped engine, then requires the service entry and the driver binary. The
// verified files stay open while the engine runs. `Close` closes the wrapped engine and, only
// when that succeeded, the driver's files.

#include <memory>
#include <optional>
#include <string>

#include "core/cmd/windows-helper/engine.h"
#include "core/v2/wininstall/driver.h"

namespace core::cmd::windows_helper {

class VerifiedDriverEngine final : public Engine,
                                   public core::v2::qcore::tunnelservice::server::DriverEvidence {
 public:
  VerifiedDriverEngine(std::shared_ptr<Engine> engine, std::string release_dir,
                       core::v2::wininstall::DriverPlaces places)
      : engine_(std::move(engine)), release_dir_(std::move(release_dir)), places_(std::move(places)) {}

  // Engine implementation.
  tarvex::Status Start() override;
  tarvex::Status Close() override;
  tarvex::Context Context() const override { return engine_->Context(); }

  // DriverEvidence implementation: the origin of the driver of the last start, while held.
  std::string DriverOrigin() const override;

  // How many verified driver files are held open.
  size_t held() const { return driver_ ? driver_->held() : 0; }

 private:
  std::shared_ptr<Engine> engine_;
  const std::string release_dir_;
  const core::v2::wininstall::DriverPlaces places_;
  std::optional<core::v2::wininstall::VerifiedDriver> driver_;
};

// Wraps every engine `factory` makes in the driver checks for the release at `release_dir`.
EngineFactory WithDriverChecks(EngineFactory factory, std::string release_dir,
                               core::v2::wininstall::DriverPlaces places);

}  // namespace core::cmd::windows_helper
