#include "src/private_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "engine/common/io_error.h"

namespace folioscan {

tl::expected<void, std::string> create_private_folders(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = path; !p.empty() && p != p.root_path(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        // As mkdir reports it: the folder's own name taken by a file, or a file on the way.
        return tl::unexpected(vantrel::IoError::from_errno(p == path ? EEXIST : ENOTDIR).display());
      }
      break;
    }
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), kPrivateFolderMode) != 0 && errno != EEXIST) {
      return tl::unexpected(vantrel::IoError::from_errno(errno).display());
    }
  }
  return {};
}

tl::expected<void, std::string> tighten_private_folder(const std::filesystem::path& path) {
  // Opened without following a link, so the mode is changed on the folder that was checked.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {};  // a link or no folder: not ours to change
  struct stat st {};
  tl::expected<void, std::string> result;
  if (::fstat(fd, &st) != 0) {
    result = tl::unexpected(vantrel::IoError::from_errno(errno).display());
  } else if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0 &&
             ::fchmod(fd, st.st_mode & 07700) != 0) {
    result = tl::unexpected(vantrel::IoError::from_errno(errno).display());
  }
  ::close(fd);
  return result;
}

}  // namespace folioscan
