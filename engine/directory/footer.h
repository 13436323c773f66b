// The footer of every file written through the managed directory: the compact JSON of the engine
// version that wrote it and the CRC-32 of the body, then the JSON's length (u32 LE) and the magic
// number 1337 (u32 LE). `FooterWriter` hashes every byte that passes and appends the footer on
// `terminate`; `managed_open_slice` checks the footer and hands out the body alone.
//
// The stored CRC is read but never compared with the body (the format's behaviour), so every
// reader of segment bytes treats them as untrusted.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "engine/common/file_slice.h"
#include "engine/common/io_error.h"
#include "engine/core/vantrel_error.h"
#include "engine/directory/terminating_writer.h"

namespace vantrel {

class Directory;

inline constexpr uint32_t kFooterMagicNumber = 1337;
// A footer length field above this is corruption.
inline constexpr uint32_t kMaxFooterLen = 50000;

struct Footer {
  Version version;
  uint32_t crc = 0;

  // {"version":{"major":0,"minor":22,"patch":1,"index_format_version":6},"crc":N}
  std::string to_json() const;
  // Reads the footer JSON; errors carry kind UnexpectedEof (text ended early) or InvalidData.
  static IoResult<Footer> from_json(std::string_view text);
  // The footer's three parts as they are appended to a body.
  std::vector<uint8_t> to_bytes() const;
};

// The CRC-32 (IEEE 802.3, as in zlib) of a byte range, continuing from `crc`.
uint32_t crc32_update(uint32_t crc, std::span<const uint8_t> bytes);

class FooterWriter final : public TerminatingWriter {
 public:
  explicit FooterWriter(std::unique_ptr<TerminatingWriter> inner);

  IoResult<size_t> write(std::span<const uint8_t> bytes) override;
  IoResult<void> flush() override;
  // Appends the footer (not hashed) and terminates the inner writer.
  IoResult<void> terminate() override;

 private:
  TerminatingWriter& inner();
  std::unique_ptr<TerminatingWriter> inner_;
  uint32_t crc_ = 0;
};

// Splits a footer off a file's bytes: the body, or the footer's error (`ReadOpenError` naming
// `path`). `IncompatibleIndex` when the format version is outside 4 to 6.
tl::expected<FileSlice, ReadOpenError> check_footer(const FileSlice& file, std::string_view path);

// Opens `path` through `directory.open_slice`, checks the footer and returns the body.
tl::expected<FileSlice, ReadOpenError> managed_open_slice(const Directory& directory,
                                                          std::string_view path);

}  // namespace vantrel
