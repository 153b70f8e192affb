/*
 * Puts driver checks around another engine, with `driver_` as the state its methods share. `Start`
 * fills it before the wrapped engine runs, `Close` empties it after that engine has closed, and
 * `DriverOrigin` reads it.
 */
#include "core/cmd/windows-helper/driver_engine.h"

namespace core::cmd::windows_helper {

namespace wininstall = core::v2::wininstall;

tarvex::Status VerifiedDriverEngine::Start() {
  // A start that failed after this point leaves its driver held, so a retry releases those files
  // first.
  if (driver_) {
    driver_->Close();
    driver_.reset();
  }
  auto driver = wininstall::PrepareVerifiedDriver(release_dir_, places_);
  if (!driver.ok()) return driver.error();
  driver_ = std::move(*driver);
  TVX_RETURN_IF_ERROR(engine_->Start());
  return driver_->VerifyService(true);
}

tarvex::Status VerifiedDriverEngine::Close() {
  TVX_RETURN_IF_ERROR(engine_->Close());
  if (driver_) {
    driver_->Close();
    driver_.reset();
  }
  return tarvex::Ok();
}

std::string VerifiedDriverEngine::DriverOrigin() const {
  return driver_ ? driver_->origin() : std::string();
}

EngineFactory WithDriverChecks(EngineFactory factory, std::string release_dir,
                               wininstall::DriverPlaces places) {
  return [factory = std::move(factory), release_dir = std::move(release_dir),
          places = std::move(places)](const tarvex::option::Options& options)
             -> tarvex::Result<std::shared_ptr<Engine>> {
    // A factory error returns here unwrapped. Otherwise each engine gets its own copy of the
    // folder and places.
    TVX_ASSIGN_OR_RETURN(std::shared_ptr<Engine> engine, factory(options));
    return std::shared_ptr<Engine>(
        std::make_shared<VerifiedDriverEngine>(std::move(engine), release_dir, places));
  };
}

}  // namespace core::cmd::windows_helper
