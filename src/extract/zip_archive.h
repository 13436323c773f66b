// A read-only ZIP archive over libzip, for the Office Open XML and OpenDocument packages.
// Entries are read whole, with a ceiling on what one entry may inflate to.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "src/extract/extract_error.h"

typedef struct zip zip_t;

namespace folioscan {

// A small package can inflate to gigabytes; anything above this is treated as damaged.
inline constexpr uint64_t kMaxZipEntrySize = uint64_t{256} << 20;

class ZipArchive {
 public:
  // `Io` when the file cannot be opened, `Message` when it is not a readable ZIP archive.
  // Opening checks the whole central directory inside libzip, where no stop request is looked
  // at: the reading process, which the caller can end, bounds what a hostile one costs.
  static ExtractResult<ZipArchive> open(const std::filesystem::path& path);

  bool contains(std::string_view name) const;

  // The uncompressed bytes of the entry with exactly this name. `Message` when the entry is
  // missing or cannot be opened (encrypted, unknown compression); `Io` when its data cannot be
  // read, fails its checksum or size check, or exceeds `limit`.
  ExtractResult<std::string> read(std::string_view name, uint64_t limit = kMaxZipEntrySize) const;

 private:
  struct Closer {
    void operator()(zip_t* archive) const;
  };
  explicit ZipArchive(zip_t* archive) : archive_(archive) {}

  std::unique_ptr<zip_t, Closer> archive_;
};

}  // namespace folioscan
