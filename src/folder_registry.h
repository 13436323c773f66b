// The folder registry: the user's registered folders, kept in "indexed-folders.json" in the data
// folder so that they survive a restart, with the one-time conversion of the older single-folder
// file "indexed-root.txt".
#pragma once

#include <filesystem>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "src/app_state.h"

namespace folioscan {

inline constexpr const char* kRegistryFileName = "indexed-folders.json";
inline constexpr const char* kLegacyRegistryFileName = "indexed-root.txt";

// The written form: "[", one folder per line indented by two spaces, "]"; "[]" when empty.
std::string registry_json(const std::vector<std::string>& folders);

// Parses the registry text: any JSON array of strings; anything else is invalid.
tl::expected<std::vector<std::string>, std::string> parse_registry_json(std::string_view text);

// Writes the registry file (mode 0600), creating missing parent folders. The file is replaced
// whole (a temporary file in the same folder, synced, renamed over the old one), so a crash
// leaves either the old or the new list. A registry file that cannot be read as a list is first
// moved aside to "indexed-folders.json.unreadable" (or "...unreadable-N" when that is taken) and
// a line says so: its folders are never lost without a word. The error is the OS's text.
tl::expected<void, std::string> save_folder_registry(const std::filesystem::path& path,
                                                     const std::vector<std::string>& folders);

// Saves the list, then makes it the state's list.
tl::expected<void, std::string> set_folders(AppState& state, std::vector<std::string> folders);

// The list in effect at start-up: the registry when valid, else the trimmed legacy text (if any).
// Whenever the legacy file exists, the list is written to the registry and the legacy file goes.
tl::expected<std::vector<std::string>, std::string> read_folder_registry(
    const std::filesystem::path& registry_path, const std::filesystem::path& legacy_path);

}  // namespace folioscan
