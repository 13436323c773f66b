// Reading a whole file into memory, with the system error on failure.
#pragma once

#include <filesystem>
#include <string>

#include "src/extract/extract_error.h"

namespace folioscan {

// The file's bytes; `Io` with the system error text when it cannot be opened or read.
ExtractResult<std::string> read_file_bytes(const std::filesystem::path& path);

// The file's bytes when they are valid UTF-8; `Io` (invalid data) otherwise.
ExtractResult<std::string> read_utf8_file(const std::filesystem::path& path);

// Opens a file read-only and close-on-exec; -1 with errno set on failure.
int open_read_only(const std::filesystem::path& path);

}  // namespace folioscan
