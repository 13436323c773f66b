// Reading a whole file into memory, with the system error on failure. Only regular files are
// read: a FIFO would block the indexing run for ever and a device can be endless.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "src/extract/extract_error.h"

namespace folioscan {

// The file's bytes; `Io` with the system error text when it cannot be opened or read, is not a
// regular file, or holds more than `limit` bytes.
ExtractResult<std::string> read_file_bytes(const std::filesystem::path& path,
                                           uint64_t limit = UINT64_MAX);

// Hands the file's bytes to `consume` piece by piece, stopping at its first error; `Io` as for
// `read_file_bytes`. `on_size`, when given, first gets the size the open file has (within
// `limit`): a hint for reserving, as the file may still change while it is read.
ExtractResult<void> read_file_pieces(
    const std::filesystem::path& path, uint64_t limit,
    const std::function<ExtractResult<void>(std::string_view)>& consume,
    const std::function<void(uint64_t size)>& on_size = {});

// The file's bytes when they are valid UTF-8; `Io` (invalid data) otherwise.
ExtractResult<std::string> read_utf8_file(const std::filesystem::path& path,
                                          uint64_t limit = UINT64_MAX);

// Opens a regular file read-only and close-on-exec; the caller owns the descriptor. The open
// itself never blocks (a FIFO without a writer would), and anything that is not a regular file
// after following links is refused with `Io`.
ExtractResult<int> open_regular_file(const std::filesystem::path& path);

}  // namespace folioscan
