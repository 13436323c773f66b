#include "src/extract/standard_descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace folioscan {

void open_missing_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // Every lower number is open by now, so the open takes `fd`. No close-on-exec: the standard
    // descriptors are the ones a started program is meant to inherit.
    if (::open("/dev/null", O_RDWR) < 0) return;
  }
}

}  // namespace folioscan
