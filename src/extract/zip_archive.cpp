// A read-only ZIP archive over libzip.
#include "src/extract/zip_archive.h"

#include <unistd.h>
#include <zip.h>

#include <algorithm>

#include "src/extract/file_bytes.h"

namespace folioscan {

namespace {

// Builds a zip_error_t just to format the code from zip_fdopen, since no archive exists yet to
// carry it; fini frees what strerror allocated.
std::string zip_error_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// Lets unique_ptr close the entry on every return path in read.
struct FileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

}  // namespace

// zip_discard frees the archive without writing anything back, which suits a read-only open.
void ZipArchive::Closer::operator()(zip_t* archive) const { zip_discard(archive); }

ExtractResult<ZipArchive> ZipArchive::open(const std::filesystem::path& path) {
  auto opened = open_regular_file(path);
  if (!opened) return tl::unexpected(opened.error());
  const int fd = *opened;
  int error = 0;
  // Only a descriptor from open_regular_file reaches libzip, opened read-only.
  zip_t* archive = zip_fdopen(fd, ZIP_RDONLY, &error);
  if (archive == nullptr) {
    ::close(fd);  // zip_fdopen owns the descriptor only on success
    return tl::unexpected(ExtractError::msg("invalid Zip archive: " + zip_error_text(error)));
  }
  return ZipArchive(archive);
}

bool ZipArchive::contains(std::string_view name) const {
  std::string key(name);
  // ZIP_FL_ENC_RAW compares the stored name bytes unconverted, so only an exact byte match is
  // found; the copy supplies the terminating NUL.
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
  // A declared size over the limit is rejected before any inflating.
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
    // The reserve is capped at 64 MiB: a declared 200 MiB reserves 64 MiB, and the string grows
    // only as real data arrives.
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
  // Fewer or more bytes than the directory declared is treated as damage, as a checksum failure
  // would be.
  if ((stat.valid & ZIP_STAT_SIZE) && data.size() != stat.size) {
    return tl::unexpected(ExtractError::io("archive entry size mismatch: " + key));
  }
  return data;
}

}  // namespace folioscan
