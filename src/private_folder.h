// Creating the folders of the per-user data folder. Missing folders are made with mode 0700:
// the index holds the extracted text of private case files, which other local users must not
// read. Existing folders are left as they are.
#pragma once

#include <filesystem>
#include <string>
#include <tl/expected.hpp>

namespace folioscan {

// Creates `path` and every missing ancestor; the error is the operating system's text.
tl::expected<void, std::string> create_private_folders(const std::filesystem::path& path);

}  // namespace folioscan
