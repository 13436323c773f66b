#include "src/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "engine/common/io_error.h"
#include "src/private_folder.h"

namespace folioscan {

tl::expected<InstanceLock, std::string> InstanceLock::acquire(
    const std::filesystem::path& data_dir) {
  const auto path = data_dir / kInstanceLockFileName;
  // No O_TRUNC and no writes: a second process must leave the file exactly as it found it.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kPrivateFileMode);
  if (fd < 0) {
    return tl::unexpected("could not open the lock file " + path.string() + ": " +
                          vantrel::IoError::from_errno(errno).display());
  }
  int locked;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    const int code = errno;
    ::close(fd);
    if (code == EWOULDBLOCK) {
      return tl::unexpected("folioscan is already running with the data folder " +
                            data_dir.string() + " (another process holds " + path.string() + ")");
    }
    return tl::unexpected("could not lock " + path.string() + ": " +
                          vantrel::IoError::from_errno(code).display());
  }
  return InstanceLock(fd);
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
}

}  // namespace folioscan
