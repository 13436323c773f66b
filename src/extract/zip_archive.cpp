// A read-only ZIP archive over libzip.
#include "src/extract/zip_archive.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "src/extract/byte_cursor.h"
#include "src/extract/file_bytes.h"

namespace folioscan {

namespace {

std::string zip_error_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

struct FileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

bool read_at(int fd, uint8_t* out, std::size_t size, uint64_t offset) {
  while (size > 0) {
    const ssize_t n = ::pread(fd, out, size, static_cast<off_t>(offset));
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

// The largest entry count that an end record of the archive declares, over every record libzip
// may take: each end-of-central-directory signature in the last 64 KiB (the most a comment can
// push it back), and the zip64 record that a locator right before it points to. 0 when the file
// cannot be read; libzip then says what is wrong with it.
uint64_t declared_entries(int fd) {
  constexpr std::size_t kEndLength = 22, kLocatorLength = 20, kZip64EndLength = 56;
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_size < 0) return 0;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const std::size_t tail_size =
      static_cast<std::size_t>(std::min<uint64_t>(size, 65'536 + kEndLength + kLocatorLength));
  std::vector<uint8_t> tail(tail_size);
  if (!read_at(fd, tail.data(), tail.size(), size - tail_size)) return 0;
  const std::string_view text(reinterpret_cast<const char*>(tail.data()), tail.size());
  uint64_t most = 0;
  for (std::size_t at = text.find("PK\5\6");
       at != std::string_view::npos && at + kEndLength <= tail.size();
       at = text.find("PK\5\6", at + 1)) {
    ByteCursor end(tail, at + 8);
    most = std::max<uint64_t>({most, end.u16(), end.u16()});
    if (at < kLocatorLength || text.substr(at - kLocatorLength, 4) != "PK\6\7") continue;
    ByteCursor locator(tail, at - kLocatorLength + 8);
    const uint64_t record = locator.u64();
    uint8_t zip64[kZip64EndLength];
    if (record > size || size - record < kZip64EndLength ||
        !read_at(fd, zip64, sizeof zip64, record) || std::memcmp(zip64, "PK\6\6", 4) != 0) {
      continue;
    }
    ByteCursor counts(zip64, 24);
    most = std::max<uint64_t>({most, counts.u64(), counts.u64()});
  }
  return most;
}

}  // namespace

void ZipArchive::Closer::operator()(zip_t* archive) const { zip_discard(archive); }

ExtractResult<ZipArchive> ZipArchive::open(const std::filesystem::path& path) {
  auto opened = open_regular_file(path);
  if (!opened) return tl::unexpected(opened.error());
  const int fd = *opened;
  if (declared_entries(fd) > kMaxZipEntries) {
    ::close(fd);
    return tl::unexpected(ExtractError::msg("the archive has more than " +
                                            std::to_string(kMaxZipEntries) + " entries"));
  }
  int error = 0;
  zip_t* archive = zip_fdopen(fd, ZIP_RDONLY, &error);
  if (archive == nullptr) {
    ::close(fd);  // zip_fdopen owns the descriptor only on success
    return tl::unexpected(ExtractError::msg("invalid Zip archive: " + zip_error_text(error)));
  }
  return ZipArchive(archive);
}

bool ZipArchive::contains(std::string_view name) const {
  std::string key(name);
  return zip_name_locate(archive_.get(), key.c_str(), ZIP_FL_ENC_RAW) >= 0;
}

ExtractResult<std::string> ZipArchive::read(std::string_view name, uint64_t limit) const {
  std::string key(name);
  zip_int64_t index = zip_name_locate(archive_.get(), key.c_str(), ZIP_FL_ENC_RAW);
  if (index < 0) {
    return tl::unexpected(ExtractError::msg("specified file not found in archive: " + key));
  }
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive_.get(), static_cast<zip_uint64_t>(index), 0, &stat) != 0) {
    return tl::unexpected(
        ExtractError::msg(std::string(zip_strerror(archive_.get())) + ": " + key));
  }
  if ((stat.valid & ZIP_STAT_SIZE) && stat.size > limit) {
    return tl::unexpected(ExtractError::io("archive entry too large: " + key));
  }
  std::unique_ptr<zip_file_t, FileCloser> file(
      zip_fopen_index(archive_.get(), static_cast<zip_uint64_t>(index), 0));
  if (!file) {
    return tl::unexpected(
        ExtractError::msg(std::string(zip_strerror(archive_.get())) + ": " + key));
  }
  std::string data;
  if (stat.valid & ZIP_STAT_SIZE) {
    data.reserve(static_cast<std::size_t>(std::min<uint64_t>(stat.size, uint64_t{64} << 20)));
  }
  char buffer[65536];
  for (;;) {
    zip_int64_t n = zip_fread(file.get(), buffer, sizeof buffer);
    if (n < 0) {
      return tl::unexpected(
          ExtractError::io(std::string(zip_file_strerror(file.get())) + ": " + key));
    }
    if (n == 0) break;
    // The declared size is not trusted: count what actually comes out.
    if (data.size() + static_cast<uint64_t>(n) > limit) {
      return tl::unexpected(ExtractError::io("archive entry too large: " + key));
    }
    data.append(buffer, static_cast<std::size_t>(n));
  }
  if ((stat.valid & ZIP_STAT_SIZE) && data.size() != stat.size) {
    return tl::unexpected(ExtractError::io("archive entry size mismatch: " + key));
  }
  return data;
}

}  // namespace folioscan
