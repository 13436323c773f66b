/*
 * Resolves the per-user data folder from the environment, falling back to the account's password
 * entry when HOME is missing or empty.
 */
#include "src/shell/data_dir.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace folioscan::shell {

namespace {

std::filesystem::path home_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return home;
  // No HOME: the password database still knows the account's home folder.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the limit is indeterminate, and 16384 bytes is used then.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return found->pw_dir;
  }
  return {};
}

}  // namespace

tl::expected<std::filesystem::path, std::string> resolve_app_data_dir(std::string_view identifier) {
  std::filesystem::path base;
  // Only an absolute XDG_DATA_HOME is used. With it unset and HOME=/home/u, identifier id resolves
  // to /home/u/.local/share/id.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else {
    auto home = home_folder();
    if (home.empty())
      return tl::unexpected(std::string(
          "could not resolve the data folder: no data directory and no home directory"));
    base = home / ".local" / "share";
  }
  return base / std::filesystem::path(std::string(identifier));
}

}  // namespace folioscan::shell
