// The folders of the per-user data folder. Missing folders are made with mode 0700, an existing
// data folder or index folder of ours is tightened to 0700, and every file the application writes
// there asks for 0600 itself: the index holds the extracted text of private case files and the
// registry names the user's folders, which other local users must not read. The process's
// file-creation mask stays the user's, since folders made in the chooser and files saved by a
// started viewer belong to the user.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <tl/expected.hpp>

namespace folioscan {

// The modes the application's files and folders in the data folder are created with. Explicit
// modes rather than a private process mask: the mask is process-wide and also reaches what the
// user creates through the application.
inline constexpr mode_t kPrivateFileMode = 0600;
inline constexpr mode_t kPrivateFolderMode = 0700;

// Creates `path` and every missing ancestor; the error is the operating system's text ("Not a
// directory" when an ancestor is a file, "File exists" when `path` itself is one).
tl::expected<void, std::string> create_private_folders(const std::filesystem::path& path);

// Removes group and other permissions from the folder `path` when it is a real folder (not a
// link) owned by this process's user; anything else is left alone. The OS error text otherwise.
tl::expected<void, std::string> tighten_private_folder(const std::filesystem::path& path);

}  // namespace folioscan
