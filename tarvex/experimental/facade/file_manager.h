#pragma once

// The file manager that the facade registers in every engine's context (as the engine's
// `log::FileService`): relative paths resolve against the working folder, and files and folders
// it creates get the configured owner.
//
// Thread safety: immutable after construction; every operation may be called from any thread.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "tarvex/common/error.h"
#include "tarvex/log/file_service.h"

namespace tarvex::experimental::facade {

class FileManager final : public log::FileService {
 public:
  // `user_id` and `group_id` -1: no owner change. An empty `temp_folder` means the system's
  // temporary folder.
  FileManager(std::string base_folder, std::string temp_folder, uid_t user_id, gid_t group_id);

  // log::FileService implementation.
  // Joined to the base folder unless it begins with "/" (an empty base folder leaves it as it
  // is).
  std::string ResolvePath(std::string_view path) const override;
  // A file that this call creates is handed to the owner; when that fails the file is removed
  // and the error is "platform chown: " and the cause.
  Result<int> OpenFile(std::string_view path, int flags, mode_t mode) const override;

  // Creates the folder with its missing parents (each new one handed to the owner, as above).
  Status MkdirAll(std::string_view path, mode_t mode) const;

  const std::string& base_folder() const { return base_folder_; }
  const std::string& temp_folder() const { return temp_folder_; }
  bool changes_owner() const;

 private:
  Status Chown(const std::string& path, int fd) const;

  std::string base_folder_;
  std::string temp_folder_;
  uid_t user_id_;
  gid_t group_id_;
};

}  // namespace tarvex::experimental::facade
