// Reading a whole file into memory, with the system error on failure.
#include "src/extract/file_bytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/common/utf8.h"

namespace folioscan {

namespace {

ExtractError errno_error(int code) {
  return ExtractError::io(std::string(std::strerror(code)) + " (os error " + std::to_string(code) +
                          ")");
}

}  // namespace

int open_read_only(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

ExtractResult<std::string> read_file_bytes(const std::filesystem::path& path) {
  int fd = open_read_only(path);
  if (fd < 0) return tl::unexpected(errno_error(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  std::string data;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    data.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(errno_error(errno));
    }
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

ExtractResult<std::string> read_utf8_file(const std::filesystem::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return bytes;
  if (!vantrel::utf8::is_valid(*bytes)) {
    return tl::unexpected(ExtractError::io("stream did not contain valid UTF-8"));
  }
  return bytes;
}

}  // namespace folioscan
