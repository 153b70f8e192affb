/*
 * Puts a file in place through a temporary sibling: the folders come first, then the data is
 * written, given its mode, synced and closed, and only then does a rename make it visible under
 * the target's name. Once the temporary file exists, a failed step skips the later ones except the
 * close, and its error is returned after that file is unlinked.
 */
#include "tarvex/common/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarvex::common {

namespace {

Error SystemError(std::string_view step, const std::string& path, int code) {
  return Error::New(std::string(step) + " " + path + ": " + std::strerror(code));
}

// "a/b" gives "a", "/f" gives "/" and a bare "f" gives ".".
std::string DirName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Status MakePrivateDirs(const std::string& dir) {
  // The recursion ends here or at the nearest ancestor that exists.
  if (dir.empty() || dir == "." || dir == "/") return Ok();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Error::New("create folder " + dir + ": not a folder");
  }
  TVX_RETURN_IF_ERROR(MakePrivateDirs(DirName(dir)));
  // EEXIST is accepted because another process may create the folder after the stat above.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return SystemError("create folder", dir, errno);
  }
  return Ok();
}

Status WritePrivateFile(const std::string& path, std::string_view data) {
  const std::string dir = DirName(path);
  TVX_RETURN_IF_ERROR(MakePrivateDirs(dir));
  // Staying in the target's folder keeps the rename within one filesystem, where it is atomic.
  std::string temp = path + ".XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return SystemError("create", temp, errno);
  Status written;
  for (size_t done = 0; written.ok() && done < data.size();) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      written = SystemError("write", temp, errno);
    } else {
      // A write may take only part of the data; the next one continues from here.
      done += static_cast<size_t>(n);
    }
  }
  if (written.ok() && ::fchmod(fd, 0600) != 0) written = SystemError("chmod", temp, errno);
  if (written.ok() && ::fsync(fd) != 0) written = SystemError("sync", temp, errno);
  if (::close(fd) != 0 && written.ok()) written = SystemError("close", temp, errno);
  if (written.ok() && ::rename(temp.c_str(), path.c_str()) != 0) {
    written = SystemError("rename", temp, errno);
  }
  if (!written.ok()) {
    ::unlink(temp.c_str());
    return written;
  }
  // The rename reaches the disk with the folder.
  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return Ok();
}

}  // namespace tarvex::common
