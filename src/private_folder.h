// The folders of the per-user data folder. Missing folders are made with mode 0700 and an
// existing data folder or index folder of ours is tightened to 0700, and the process creates its
// files with a mask of 077: the index holds the extracted text of private case files and the
// registry names the user's folders, which other local users must not read.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <tl/expected.hpp>

namespace folioscan {

// Makes the process's file-creation mask 077, so that whatever it creates in the data folder is
// private to the user, the index's files included (the engine creates them with mode 0666). Set
// once at start, before any thread runs; returns the mask it replaced.
mode_t apply_private_umask();

// Creates `path` and every missing ancestor; the error is the operating system's text ("Not a
// directory" when an ancestor is a file, "File exists" when `path` itself is one).
tl::expected<void, std::string> create_private_folders(const std::filesystem::path& path);

// Removes group and other permissions from the folder `path` when it is a real folder (not a
// link) owned by this process's user; anything else is left alone. The OS error text otherwise.
tl::expected<void, std::string> tighten_private_folder(const std::filesystem::path& path);

}  // namespace folioscan
