/*
 * Opens files and creates folders for the engine, and hands to the configured user and group just
 * what it creates itself. A path is first resolved against the base folder, then opened or
 * created, and only a new entry goes on to Chown. When Chown fails, that new entry is removed
 * again, so the caller gets either a file or folder with the right owner or an error.
 */
#include "tarvex/experimental/facade/file_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

namespace tarvex::experimental::facade {

namespace {

// The generic category gives the POSIX text for an errno value: "open /a" with ENOENT reads "open
// /a: No such file or directory". The code stays in the error for comparison.
Error ErrnoError(const std::string& what, int err) {
  std::error_code ec(err, std::generic_category());
  return Error::FromCode(ec, what + ": " + ec.message());
}

std::string SystemTempFolder() {
  std::error_code ec;
  // This overload reports failure through ec instead of throwing, for example when TMPDIR names
  // something that is not a folder.
  auto dir = std::filesystem::temp_directory_path(ec);
  return ec ? std::string("/tmp") : dir.string();
}

}  // namespace

FileManager::FileManager(std::string base_folder, std::string temp_folder, uid_t user_id,
                         gid_t group_id)
    : base_folder_(std::move(base_folder)),
      temp_folder_(temp_folder.empty() ? SystemTempFolder() : std::move(temp_folder)),
      user_id_(user_id),
      group_id_(group_id) {}

bool FileManager::changes_owner() const {
  // Each id counts by itself, since chown leaves an id given as -1 unchanged: the group can be set
  // without the user.
  return user_id_ != static_cast<uid_t>(-1) || group_id_ != static_cast<gid_t>(-1);
}

std::string FileManager::ResolvePath(std::string_view path) const {
  if (base_folder_.empty() || (!path.empty() && path.front() == '/')) return std::string(path);
  // "cache.db" becomes "/work/cache.db" for a base of "/work" as well as "/work/".
  std::string out = base_folder_;
  if (out.back() != '/') out.push_back('/');
  out.append(path);
  return out;
}

Status FileManager::Chown(const std::string& path, int fd) const {
  if (!changes_owner()) return Ok();
  // With a descriptor the change hits the very file that was opened, even if its name now leads
  // elsewhere. Folders come with -1 and go by path.
  int rc = fd >= 0 ? ::fchown(fd, user_id_, group_id_) : ::chown(path.c_str(), user_id_, group_id_);
  if (rc == 0) return Ok();
  return Error::Wrap("platform chown", ErrnoError("chown " + path, errno));
}

Result<int> FileManager::OpenFile(std::string_view path, int flags, mode_t mode) const {
  std::string resolved = ResolvePath(path);
  // Without O_CREAT nothing new can appear, and without an owner there is nothing to hand over, so
  // one plain open is enough.
  if ((flags & O_CREAT) == 0 || !changes_owner()) {
    int fd = ::open(resolved.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) return ErrnoError("open " + resolved, errno);
    return fd;
  }
  // Whether this call creates the file decides whether it changes the owner: try to create it
  // first, and open what is there when it exists already.
  for (;;) {
    int fd = ::open(resolved.c_str(), flags | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
      Status owned = Chown(resolved, fd);
      if (!owned.ok()) {
        ::close(fd);
        ::unlink(resolved.c_str());
        return owned.error();
      }
      return fd;
    }
    // A caller that passed O_EXCL itself wants EEXIST as its answer, not the existing file.
    if (errno != EEXIST || (flags & O_EXCL) != 0) return ErrnoError("open " + resolved, errno);
    // O_CREAT is dropped so that this open cannot create a file that would then miss its owner
    // change.
    fd = ::open(resolved.c_str(), (flags & ~O_CREAT) | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    // Removed in between: create it after all.
    if (errno != ENOENT) return ErrnoError("open " + resolved, errno);
  }
}

Status FileManager::MkdirAll(std::string_view path, mode_t mode) const {
  std::string resolved = ResolvePath(path);
  std::string current;
  size_t pos = 0;
  // Tries each prefix in turn: "/a/b" gives "", "/a" and "/a/b". The empty prefix and those that
  // end in "/", which come from doubled or trailing slashes, are skipped.
  while (pos <= resolved.size()) {
    size_t end = resolved.find('/', pos);
    if (end == std::string::npos) end = resolved.size();
    current = resolved.substr(0, end);
    pos = end + 1;
    if (current.empty() || current.back() == '/') continue;
    if (::mkdir(current.c_str(), mode) == 0) {
      Status owned = Chown(current, -1);
      if (!owned.ok()) {
        ::rmdir(current.c_str());
        return owned.error();
      }
      continue;
    }
    if (errno != EEXIST) return ErrnoError("mkdir " + current, errno);
    // EEXIST does not say what exists. stat follows links, so a link to a folder passes, while a
    // regular file gives ENOTDIR.
    struct stat st {};
    if (::stat(current.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return ErrnoError("mkdir " + current, ENOTDIR);
    }
  }
  return Ok();
}

}  // namespace tarvex::experimental::facade
