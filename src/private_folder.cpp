#include "src/private_folder.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "engine/common/io_error.h"

namespace folioscan {

tl::expected<void, std::string> create_private_folders(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = path; !p.empty() && p != p.root_path(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode))
        return tl::unexpected(vantrel::IoError::from_errno(EEXIST).display());
      break;
    }
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      return tl::unexpected(vantrel::IoError::from_errno(errno).display());
    }
  }
  return {};
}

}  // namespace folioscan
