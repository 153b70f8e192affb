#pragma once

// The verified opener: files and folders that the helper trusts are opened without following
// any link, checked for a trusted owner and for the absence of anybody else's write rights,
// and then held open for as long as they are relied on.
//
// On this system: every object is reached from "/" by `openat2` with `RESOLVE_NO_SYMLINKS`,
// `RESOLVE_NO_MAGICLINKS` and `RESOLVE_NO_XDEV` (and `O_NOFOLLOW`), so a symbolic link, a magic
// link or a mount point anywhere on the way (a bind mount, a FUSE folder) fails. The object
// must be owned by root, carry no group or other write bit and no extended access list, lie on
// a local file system, and be reachable under exactly the requested path (its name under
// /proc/self/fd).

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "tarvex/common/error.h"

namespace core::v2::wininstall {

// A file descriptor closed with the object. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release();
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// What the opener learnt about an object (the identity of a listed file).
struct FileInfo {
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;
  uid_t owner = 0;
  nlink_t links = 0;
  int64_t size = 0;

  bool SameObject(const FileInfo& other) const {
    return device == other.device && inode == other.inode;
  }
};

// Opens `path` (absolute, clean) as a folder exactly when `folder` is set, as a regular file
// otherwise. `drive_root` marks "/" itself (then `path` must be "/"). A file must have exactly
// one hard link unless `allow_links` is set. Folders come back as `O_PATH` descriptors, files
// open for reading at offset 0. Any failure is `ErrReleaseValidation()`.
tarvex::Result<UniqueFd> OpenVerifiedLinks(const std::string& path, bool folder, bool drive_root,
                                           bool allow_links, FileInfo* info);

// The owner and access rule on an opened object: owner root, no group or other write bit, no
// extended access list.
tarvex::Status VerifyDescriptor(int fd, const FileInfo& info, bool drive_root);

// Whether the object behind `fd` carries an extended POSIX access list (an error when the
// question cannot be answered).
tarvex::Result<bool> HasExtendedAcl(int fd);

// Whether the object behind `fd` lies on a local file system (not a network or FUSE one).
bool OnLocalFileSystem(int fd);

// The path the kernel reports for `fd` (the target of /proc/self/fd/<fd>).
tarvex::Result<std::string> FinalPath(int fd);

// Opens `path` from "/" without following links or crossing mounts; `flags` are open flags
// (O_PATH, O_DIRECTORY...). Returns the descriptor or -1 with errno set.
int OpenBeneathRoot(const std::string& path, uint64_t flags);

// The manifest's path rule: not empty; no "\", ":" or NUL; not absolute; no ".."; already in
// its clean form (no empty or "." parts, no trailing "/"). "a/b.so" passes; "./a", "a//b",
// "a/" and "a/./b" fail.
bool SafeRelative(std::string_view path);

// The content check: `size` within 0..1 GiB, `digest` 64 lower-case hexadecimal digits, and
// the file read from its start holds exactly `size` bytes whose SHA-256 is `digest`.
bool VerifyContent(int fd, std::string_view digest, int64_t size);

// An absolute path in its clean form ("/" itself included).
bool IsCleanAbsolute(std::string_view path);

// `text` with ASCII letters in lower case.
std::string AsciiLower(std::string_view text);

// At most `limit` bytes of `fd` from its start; `ErrReleaseValidation()` when reading fails.
tarvex::Result<std::string> ReadAtMost(int fd, size_t limit);

// 64 lower-case hexadecimal digits.
bool IsLowerHex64(std::string_view text);

inline constexpr int64_t kMaxFileSize = int64_t{1} << 30;

}  // namespace core::v2::wininstall
