// Reading a whole file into memory, with the system error on failure.
#include "src/extract/file_bytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "engine/common/utf8.h"

namespace folioscan {

namespace {

// Builds an Io error from an errno value: the strerror text, then the number in parentheses, so
// code 2 ends in "(os error 2)".
ExtractError errno_error(int code) {
  return ExtractError::io(std::string(std::strerror(code)) + " (os error " + std::to_string(code) +
                          ")");
}

}  // namespace

ExtractResult<int> open_regular_file(const std::filesystem::path& path) {
  int fd;
  do {
    // The open is retried while a signal interrupts it. O_NONBLOCK keeps the open from waiting on
    // a FIFO with no writer.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return tl::unexpected(errno_error(errno));
  struct stat st {};
  // errno is saved before close, because close may overwrite it.
  if (::fstat(fd, &st) != 0) {
    int code = errno;
    ::close(fd);
    return tl::unexpected(errno_error(code));
  }
  // The descriptor is closed on each refusal, so only a successful return hands ownership to the
  // caller.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return tl::unexpected(ExtractError::io("not a regular file"));
  }
  return fd;
}

ExtractResult<void> read_file_pieces(
    const std::filesystem::path& path, uint64_t limit,
    const std::function<ExtractResult<void>(std::string_view)>& consume,
    const std::function<void(uint64_t size)>& on_size) {
  auto opened = open_regular_file(path);
  if (!opened) return tl::unexpected(opened.error());
  // Closer closes the descriptor on every return below, whether it succeeds or fails.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{*opened};

  auto too_large = [] { return tl::unexpected(ExtractError::io("file too large")); };
  struct stat st {};
  // If fstat fails, the early size check and the on_size hint are skipped, but the read loop still
  // enforces limit.
  if (::fstat(closer.fd, &st) == 0) {
    if (static_cast<uint64_t>(st.st_size) > limit) return too_large();
    if (on_size) on_size(static_cast<uint64_t>(st.st_size));
  }
  // One 256 KiB buffer (256 << 10 = 262,144 bytes) is reused for every read, so a view given to
  // consume is only valid until the next read.
  std::vector<char> buffer(std::size_t{256} << 10);
  uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(closer.fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(errno_error(errno));
    }
    if (n == 0) return {};
    // The size seen by fstat is not trusted: the file may grow while it is read.
    if (static_cast<uint64_t>(n) > limit - total) return too_large();
    // total never exceeds limit after the check above, so limit - total cannot wrap, even when
    // limit is UINT64_MAX.
    total += static_cast<uint64_t>(n);
    // The first error from consume stops the read and is returned unchanged.
    if (auto consumed = consume(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        !consumed) {
      return consumed;
    }
  }
}

ExtractResult<std::string> read_file_bytes(const std::filesystem::path& path, uint64_t limit) {
  std::string data;
  auto read = read_file_pieces(
      path, limit,
      [&](std::string_view piece) -> ExtractResult<void> {
        data.append(piece);
        return {};
      },
      [&](uint64_t size) { data.reserve(static_cast<std::size_t>(size)); });
  if (!read) return tl::unexpected(read.error());
  return data;
}

ExtractResult<std::string> read_utf8_file(const std::filesystem::path& path, uint64_t limit) {
  auto bytes = read_file_bytes(path, limit);
  if (!bytes) return bytes;
  // The UTF-8 check runs only after the whole file, up to limit, has been read into memory.
  if (!vantrel::utf8::is_valid(*bytes)) {
    return tl::unexpected(ExtractError::io("stream did not contain valid UTF-8"));
  }
  return bytes;
}

}  // namespace folioscan
