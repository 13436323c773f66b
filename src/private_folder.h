// The folders of the per-user data folder. Missing folders are made with mode 0700 and an
// existing data folder of ours is tightened to 0700: the index holds the extracted text of
// private case files and the registry names the user's folders, which other local users must
// not read.
#pragma once

#include <filesystem>
#include <string>
#include <tl/expected.hpp>

namespace folioscan {

// Creates `path` and every missing ancestor; the error is the operating system's text ("Not a
// directory" when an ancestor is a file, "File exists" when `path` itself is one).
tl::expected<void, std::string> create_private_folders(const std::filesystem::path& path);

// Removes group and other permissions from the folder `path` when it is a real folder (not a
// link) owned by this process's user; anything else is left alone. The OS error text otherwise.
tl::expected<void, std::string> tighten_private_folder(const std::filesystem::path& path);

}  // namespace folioscan
