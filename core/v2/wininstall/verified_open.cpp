/*
 * Opens files and folders so that the object checked is the object used, and holds the text and
 * content checks that releases rely on. An object is first reached as an `O_PATH` descriptor, and
 * type, links, file system, owner, mode, access list and final path are judged on that descriptor.
 * Regular files are then reopened through it for reading. `VerifyContent` and `ReadAtMost` read by
 * explicit position, so they leave the file offset alone and can run in any order on one
 * descriptor.
 */
#include "core/v2/wininstall/verified_open.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <memory>
#include <vector>

#include "core/v2/wininstall/errors.h"

namespace core::v2::wininstall {

namespace {

using tarvex::Error;
using tarvex::Result;
using tarvex::Status;

// Lets calls that take a path act on the object already open, even behind an `O_PATH` descriptor,
// without walking its original path again.
std::string ProcFdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// File systems a release may live on: local disks and memory file systems, where ownership
// and modes are enforced by this kernel. Network, FUSE and other remote file systems are not.
bool LocalMagic(int64_t magic) {
  constexpr int64_t kXfs = 0x58465342;
  constexpr int64_t kZfs = 0x2fc12fc1;
  constexpr int64_t kF2fs = 0xF2F52010;
  constexpr int64_t kErofs = 0xE0F5E1E2;
  constexpr int64_t kOverlay = 0x794c7630;
  // A list of what is allowed: a file system not named here is refused.
  switch (magic) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
    case SQUASHFS_MAGIC:
    case kXfs:
    case kZfs:
    case kF2fs:
    case kErofs:
    case kOverlay:
      return true;
    default:
      return false;
  }
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // `Release` empties the source before `Reset` closes the old descriptor and takes the number, so
  // one object owns it at any time.
  if (this != &other) Reset(other.Release());
  return *this;
}

int UniqueFd::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int OpenBeneathRoot(const std::string& path, uint64_t flags) {
  if (path.empty() || path[0] != '/') {
    errno = EINVAL;
    return -1;
  }
  UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return -1;
  // The leading slash has to go, because an absolute path would make the kernel ignore the
  // directory descriptor. For "/" nothing is left, and an empty path is an error to `openat2`,
  // hence the separate branch.
  std::string rest = path.substr(1);
  if (rest.empty()) {
    if ((flags & O_PATH) != 0) return root.Release();
    return ::open("/", static_cast<int>(flags | O_CLOEXEC));
  }
  open_how how{};
  how.flags = flags | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
  // There is no fallback to a plain open: on a kernel without `openat2` this gives -1, and the
  // open fails instead of losing the restrictions.
  return static_cast<int>(::syscall(SYS_openat2, root.get(), rest.c_str(), &how, sizeof how));
}

Result<bool> HasExtendedAcl(int fd) {
  int r = ::acl_extended_file(ProcFdPath(fd).c_str());
  if (r < 0) return Error::FromCode(std::error_code(errno, std::system_category()));
  return r == 1;
}

bool OnLocalFileSystem(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  return LocalMagic(static_cast<int64_t>(fs.f_type));
}

Result<std::string> FinalPath(int fd) {
  std::array<char, PATH_MAX + 1> buf{};
  ssize_t n = ::readlink(ProcFdPath(fd).c_str(), buf.data(), buf.size());
  // A filled buffer may hold a cut path, so it is treated like an error.
  if (n < 0 || static_cast<size_t>(n) >= buf.size()) {
    return Error::New("final path unavailable");
  }
  return std::string(buf.data(), static_cast<size_t>(n));
}

Status VerifyDescriptor(int fd, const FileInfo& info, bool drive_root) {
  (void)drive_root;  // "/" is held to the same rule as every folder below it.
  if (info.owner != 0) return ErrReleaseValidation();
  // Mode 0755 passes; 0775 fails on the group write bit and 0757 on the write bit for others.
  if ((info.mode & (S_IWGRP | S_IWOTH)) != 0) return ErrReleaseValidation();
  auto acl = HasExtendedAcl(fd);
  // A question that could not be answered counts as a refusal, just like an access list that was
  // found.
  if (!acl.ok() || *acl) return ErrReleaseValidation();
  return tarvex::Ok();
}

Result<UniqueFd> OpenVerifiedLinks(const std::string& path, bool folder, bool drive_root,
                                   bool allow_links, FileInfo* info) {
  // The flag and the path must agree: "/" is accepted only with `drive_root` and `folder` set, and
  // any other path only without `drive_root`.
  if (drive_root && (path != "/" || !folder)) return ErrReleaseValidation();
  if (!drive_root && (path.size() < 2 || path[0] != '/')) return ErrReleaseValidation();
  // `O_PATH` reaches the object without opening it for reading, so a FIFO or device met here
  // neither blocks nor reacts before its type is known.
  UniqueFd fd(OpenBeneathRoot(path, O_PATH | (folder ? O_DIRECTORY : 0)));
  if (!fd.valid()) return ErrReleaseValidation();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return ErrReleaseValidation();
  if (folder != S_ISDIR(st.st_mode)) return ErrReleaseValidation();
  if (!folder) {
    if (!S_ISREG(st.st_mode)) return ErrReleaseValidation();
    // A second hard link would be another name for the same file, possibly in a folder that was
    // not checked.
    if (st.st_nlink != 1 && !allow_links) return ErrReleaseValidation();
  }
  if (!OnLocalFileSystem(fd.get())) return ErrReleaseValidation();
  FileInfo got{st.st_dev, st.st_ino,   st.st_mode,
               st.st_uid, st.st_nlink, static_cast<int64_t>(st.st_size)};
  TVX_RETURN_IF_ERROR(VerifyDescriptor(fd.get(), got, drive_root));
  auto final_path = FinalPath(fd.get());
  // An exact match also refuses an object that was unlinked meanwhile, since the kernel then
  // reports its path with " (deleted)" added.
  if (!final_path.ok() || *final_path != path) return ErrReleaseValidation();
  if (!folder) {
    // Read through the verified descriptor itself, so the bytes checked are those of the
    // object checked.
    UniqueFd readable(::open(ProcFdPath(fd.get()).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    struct stat again {};
    if (!readable.valid() || ::fstat(readable.get(), &again) != 0 || again.st_dev != st.st_dev ||
        again.st_ino != st.st_ino) {
      return ErrReleaseValidation();
    }
    // The assignment closes the `O_PATH` descriptor, so the caller gets the readable one alone.
    fd = std::move(readable);
  }
  if (info != nullptr) *info = got;
  return fd;
}

bool SafeRelative(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.back() == '/') return false;
  // The explicit length of 3 keeps the NUL in the set; without it the set would end before the
  // NUL.
  if (path.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return false;
  // This looks at the text and not at whole parts, so a name such as "a..b" is refused too.
  if (path.find("..") != std::string_view::npos) return false;
  size_t start = 0;
  // Walks the parts between slashes: "a/b" gives "a" and "b" and ends with `start` at 4, past the
  // size of 3. In "a//b" the second part is empty and fails.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == ".") return false;
    start = end + 1;
  }
  return true;
}

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  // Works on bytes without regard to the locale: "QuarnVPN" becomes "quarnvpn", and the bytes of
  // non-ASCII characters stay as they are.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

Result<std::string> ReadAtMost(int fd, size_t limit) {
  std::string out(limit, '\0');
  size_t total = 0;
  // `pread` may return fewer bytes than asked, so reading goes on until the limit or the end of
  // the file. A result of exactly `limit` bytes does not tell whether more follow, so callers pass
  // more than they accept.
  while (total < limit) {
    ssize_t n = ::pread(fd, out.data() + total, limit - total, static_cast<off_t>(total));
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrReleaseValidation();
    }
    if (n == 0) break;
    total += static_cast<size_t>(n);
  }
  out.resize(total);
  return out;
}

bool IsCleanAbsolute(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  if (path == "/") return true;
  return SafeRelative(path.substr(1));
}

bool IsLowerHex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool VerifyContent(int fd, std::string_view digest, int64_t size) {
  if (size < 0 || size > kMaxFileSize || !IsLowerHex64(digest)) return false;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return false;
  constexpr size_t kChunk = size_t{1} << 20;
  std::vector<unsigned char> buf(kChunk);
  // One byte beyond the expected size is tried, so a longer file is noticed without reading all of
  // it: with `size` 10 an 11-byte file gives a total of 11 and fails. The size bound above keeps
  // the addition from overflowing.
  const int64_t limit = size + 1;
  int64_t total = 0;
  while (total < limit) {
    size_t want = static_cast<size_t>(std::min<int64_t>(limit - total, kChunk));
    ssize_t n = ::pread(fd, buf.data(), want, total);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n)) != 1) return false;
    total += n;
  }
  if (total != size) return false;
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int md_len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md.data(), &md_len) != 1 || md_len != 32) return false;
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned int i = 0; i < md_len; ++i) {
    // Each byte is compared as two digits, high half first: 0xaf must appear as "a", then "f". The
    // 32 bytes reach index 63, which exists because the digest was checked to be 64 digits long.
    if (digest[2 * i] != kHex[md[i] >> 4] || digest[2 * i + 1] != kHex[md[i] & 15]) return false;
  }
  return true;
}

}  // namespace core::v2::wininstall
