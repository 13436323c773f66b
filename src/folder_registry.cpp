#include "src/folder_registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include "engine/common/io_error.h"
#include "engine/common/json.h"
#include "engine/common/utf8.h"
#include "src/private_folder.h"

namespace folioscan {

namespace {

std::string os_error_text(int code) { return vantrel::IoError::from_errno(code).display(); }

tl::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(os_error_text(errno));
  std::string text;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      return tl::unexpected(os_error_text(code));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// Unicode white space at either end, as the legacy file's path is taken.
bool is_unicode_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

std::string trim_unicode_space(std::string_view text) {
  auto decode_at = [&](size_t i, size_t& len) {
    auto c = static_cast<unsigned char>(text[i]);
    len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
    uint32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (size_t k = 1; k < len; ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    return cp;
  };
  size_t begin = 0;
  while (begin < text.size()) {
    size_t len = 0;
    if (!is_unicode_space(decode_at(begin, len))) break;
    begin += len;
  }
  size_t end = text.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    size_t len = 0;
    if (!is_unicode_space(decode_at(start, len))) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

tl::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(os_error_text(errno));
    }
    if (n == 0) return tl::unexpected(std::string("failed to write whole buffer"));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// A registry that cannot be read reads as an empty list; replacing it would lose the user's
// folders without a word. Its bytes are moved aside under a name that says so (never over an
// earlier copy) and one line is logged. A readable registry, or none, is left alone.
tl::expected<void, std::string> keep_unreadable_registry(const std::filesystem::path& path) {
  struct stat st {};
  // Only a file holds a list to keep; anything else makes the rename below fail as before.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  if (auto text = read_whole_file(path); text && parse_registry_json(*text)) return {};
  for (int n = 1; n <= 1000; ++n) {
    std::string aside = path.string() + ".unreadable";
    if (n > 1) aside += "-" + std::to_string(n);
    int moved = ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE);
    if (moved != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // A file system without no-replace renames: check first (one process owns the folder).
      struct stat taken {};
      if (::lstat(aside.c_str(), &taken) == 0) continue;
      moved = ::rename(path.c_str(), aside.c_str());
    }
    if (moved == 0) {
      ::chmod(aside.c_str(), kPrivateFileMode);  // best effort: it names the user's folders too
      std::fprintf(
          stderr,
          "[folioscan] the folder registry %s could not be read; its bytes are kept in %s\n",
          path.c_str(), aside.c_str());
      return {};
    }
    if (errno != EEXIST) return tl::unexpected(os_error_text(errno));
  }
  return tl::unexpected(os_error_text(EEXIST));
}

}  // namespace

std::string registry_json(const std::vector<std::string>& folders) {
  std::string out;
  vantrel::JsonWriter writer(out, vantrel::JsonWriter::Style::Pretty);
  writer.begin_array();
  for (const auto& folder : folders) writer.value_string(folder);
  writer.end_array();
  return out;
}

tl::expected<std::vector<std::string>, std::string> parse_registry_json(std::string_view text) {
  auto parsed = vantrel::parse_json(text);
  if (!parsed) return tl::unexpected(parsed.error().display());
  auto elements = vantrel::read_json_array(*parsed, "a sequence");
  if (!elements) return tl::unexpected(elements.error().display());
  std::vector<std::string> folders;
  for (const auto& element : *elements) {
    auto folder = vantrel::read_json_string(element);
    if (!folder) return tl::unexpected(folder.error().display());
    folders.push_back(std::move(*folder));
  }
  return folders;
}

tl::expected<void, std::string> save_folder_registry(const std::filesystem::path& path,
                                                     const std::vector<std::string>& folders) {
  if (path.native().find('\0') != std::string::npos) {
    return tl::unexpected(std::string("file name contained an unexpected NUL byte"));
  }
  if (path.has_parent_path()) {
    if (auto made = create_private_folders(path.parent_path()); !made) return made;
  }
  const std::string bytes = registry_json(folders);

  // A crash mid-write must never lose the user's only state: write a sibling temporary file,
  // sync it, rename it over the registry, then sync the folder.
  std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  std::string temp_name(1, '.');
  temp_name += path.filename().native();
  temp_name += ".tmp-";
  temp_name += std::to_string(::getpid());
  temp_name += '-';
  temp_name += std::to_string(std::random_device{}());
  const std::string temp = (folder / temp_name).string();
  // Private to the user whatever the file-creation mask: it names the user's case folders.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFileMode);
  if (fd < 0) return tl::unexpected(os_error_text(errno));
  auto written = write_all(fd, bytes);
  if (written && ::fsync(fd) != 0) written = tl::unexpected(os_error_text(errno));
  if (::close(fd) != 0 && written) written = tl::unexpected(os_error_text(errno));
  if (written) written = keep_unreadable_registry(path);
  if (written && ::rename(temp.c_str(), path.c_str()) != 0) {
    written = tl::unexpected(os_error_text(errno));
  }
  if (!written) {
    ::unlink(temp.c_str());
    return written;
  }
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);  // best effort: the rename itself has happened
    ::close(dir);
  }
  return {};
}

tl::expected<void, std::string> set_folders(AppState& state, std::vector<std::string> folders) {
  if (auto saved = save_folder_registry(state.registry_path, folders); !saved) return saved;
  auto guard = state.folders.lock();
  if (!guard) return tl::unexpected(guard.error().display());
  **guard = std::move(folders);
  return {};
}

tl::expected<std::vector<std::string>, std::string> read_folder_registry(
    const std::filesystem::path& registry_path, const std::filesystem::path& legacy_path) {
  std::vector<std::string> folders;
  bool from_registry = false;
  if (auto text = read_whole_file(registry_path)) {
    if (auto parsed = parse_registry_json(*text)) {
      folders = std::move(*parsed);
      from_registry = true;
    }
  }
  bool legacy_readable = false;
  if (!from_registry) {
    if (auto legacy = read_whole_file(legacy_path); legacy && vantrel::utf8::is_valid(*legacy)) {
      legacy_readable = true;
      std::string trimmed = trim_unicode_space(*legacy);
      if (!trimmed.empty()) folders.push_back(std::move(trimmed));
    }
  }
  struct stat st {};
  if (::stat(legacy_path.c_str(), &st) == 0) {
    // An unreadable legacy file names the one folder that was registered: keep it for the user
    // rather than deleting what could not be converted.
    if (from_registry || legacy_readable) {
      if (auto saved = save_folder_registry(registry_path, folders); !saved)
        return tl::unexpected(saved.error());
      std::error_code ignored;
      std::filesystem::remove(legacy_path, ignored);
    }
  }
  return folders;
}

}  // namespace folioscan
