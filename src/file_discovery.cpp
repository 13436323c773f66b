/*
 * Walks a folder depth-first with an explicit stack of frames, each holding one directory's whole
 * listing, already sorted. read_directory both lists a directory and refuses one whose (device,
 * inode) matches a frame already on the stack. Shallow frames keep their handle so that children
 * open with openat; deeper ones keep only the listing. Around the walker, path helpers decide
 * containment and the owning root, and file_signature and file_stamp_term build the "path NUL
 * stamp" term. build_known_stamps reads those terms back from every segment, skipping deleted
 * documents through term_info_live and dropping any path that has two different stamps.
 */
#include "src/file_discovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string_view>
#include <unordered_set>

#include "engine/common/utf8.h"
#include "engine/postings/inverted_index_reader.h"
#include "engine/reader/searcher.h"
#include "src/extract/extract.h"
#include "src/shell/folder_dialog.h"

namespace folioscan {

namespace {

// Directory handles the walker may hold at once: the ancestors kept open for `openat`, plus the
// one being read. Deeper directories are read through their full path and closed at once.
constexpr size_t kMaxOpenDirs = 10;

// The final component of a path as the hidden-name filter sees it: trailing separators and "."
// components ignored; none for a root or a path ending in "..".
std::optional<std::string_view> final_component(std::string_view path) {
  // Scans components from the end, stepping over empty and "." ones: "/a/b/./" skips "" and "."
  // and yields "b", while "/" runs out and yields none.
  size_t end = path.size();
  while (end > 0) {
    size_t slash = path.rfind('/', end - 1);
    size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    std::string_view component = path.substr(start, end - start);
    if (component.empty() || component == ".") {
      // A component starting at 0 has no separator before it, so nothing is left to try.
      if (start == 0) break;
      end = start - 1;
      continue;
    }
    if (component == "..") return std::nullopt;
    return component;
  }
  return std::nullopt;
}

// closedir also closes the descriptor that fdopendir took over.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

struct Child {
  std::string name;
  WalkedEntry::Type type;
};

// The listing is read whole, so iterating it never needs the handle; next indexes the child to
// visit after the current one.
struct Frame {
  std::filesystem::path path;
  detail::DirIdentity identity;
  DirHandle dir;  // kept only for the shallow levels, to open children relative to it
  std::vector<Child> children;
  size_t next = 0;
};

WalkedEntry::Type type_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return WalkedEntry::Type::File;
  if (S_ISDIR(mode)) return WalkedEntry::Type::Directory;
  if (S_ISLNK(mode)) return WalkedEntry::Type::Symlink;
  return WalkedEntry::Type::Other;
}

// The type readdir reports; asks the file system when it does not know. None when the entry
// vanished meanwhile.
std::optional<WalkedEntry::Type> type_of_dirent(int dir_fd, const dirent& entry) {
  // Only DT_UNKNOWN reaches fstatat; AT_SYMLINK_NOFOLLOW makes a link report as Symlink rather
  // than as its target.
  switch (entry.d_type) {
    case DT_REG:
      return WalkedEntry::Type::File;
    case DT_DIR:
      return WalkedEntry::Type::Directory;
    case DT_LNK:
      return WalkedEntry::Type::Symlink;
    case DT_UNKNOWN:
      break;
    default:
      return WalkedEntry::Type::Other;
  }
  struct stat st {};
  if (::fstatat(dir_fd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return type_of_mode(st.st_mode);
}

// Reads a whole directory from `fd` (taken over) into a frame, or none when it cannot be read or
// is one of `ancestors` (then it is not entered). The frame keeps the handle when `keep_open`.
std::optional<Frame> read_directory(int fd, std::filesystem::path path,
                                    const std::vector<Frame>& ancestors, bool keep_open,
                                    const detail::DirIdentityHook& identity_hook) {
  // A failed open or openat arrives here as -1, so callers pass its result straight in.
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  detail::DirIdentity identity{st.st_dev, st.st_ino};
  if (identity_hook) identity = identity_hook(path, identity);
  // The stack holds exactly the chain from the root to the parent, so this compares against every
  // ancestor.
  for (const Frame& ancestor : ancestors) {
    if (ancestor.identity == identity) {
      ::close(fd);
      return std::nullopt;
    }
  }
  // fdopendir owns the descriptor only on success, hence the close on failure.
  DirHandle dir(::fdopendir(fd));
  if (!dir) {
    ::close(fd);
    return std::nullopt;
  }
  Frame frame{std::move(path), identity, nullptr, {}, 0};
  const int dir_fd = ::dirfd(dir.get());
  while (true) {
    const dirent* entry = ::readdir(dir.get());
    // A read error ends the listing with what was read; the rest is passed over.
    if (entry == nullptr) break;
    std::string_view name(entry->d_name);
    // Hidden entries are dropped while listing, so they are neither reported nor entered.
    if (name == "." || name == ".." || is_hidden_name(name)) continue;
    auto type = type_of_dirent(dir_fd, *entry);
    if (!type) continue;
    frame.children.push_back({std::string(name), *type});
  }
  // std::string compares its chars as unsigned bytes, which gives the byte order of names.
  std::sort(frame.children.begin(), frame.children.end(),
            [](const Child& a, const Child& b) { return a.name < b.name; });
  // Without keep_open, dir is destroyed on return, closing the handle; only the listing survives.
  if (keep_open) frame.dir = std::move(dir);
  return frame;
}

bool walk_folder_impl(const std::filesystem::path& root,
                      const std::function<WalkStep(const WalkedEntry&)>& visit,
                      const detail::DirIdentityHook& identity_hook) {
  // A root with no final component, such as "/" or "a/..", uses its whole path as its name.
  const std::string& root_bytes = root.native();
  const auto root_name = final_component(root_bytes);
  WalkedEntry root_entry{root, WalkedEntry::Type::Other,
                         root_name ? std::string(*root_name) : root_bytes};
  if (is_hidden_name(root_entry.name)) return true;
  struct stat st {};
  // stat follows links, so a linked root is resolved; a root that cannot be read ends the walk as
  // completed, with nothing visited.
  if (::stat(root.c_str(), &st) != 0) return true;
  root_entry.type = type_of_mode(st.st_mode);
  if (visit(root_entry) == WalkStep::Stop) return false;
  if (root_entry.type != WalkedEntry::Type::Directory) return true;

  std::vector<Frame> stack;
  stack.reserve(16);
  {
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The root frame always keeps its handle, and with an empty stack it has no ancestors.
    auto frame = read_directory(fd, root, stack, /*keep_open=*/true, identity_hook);
    if (!frame) return true;
    stack.push_back(std::move(*frame));
  }
  while (!stack.empty()) {
    // top and child refer into the stack, which push_back may reallocate; neither is used after
    // the push.
    Frame& top = stack.back();
    if (top.next == top.children.size()) {
      stack.pop_back();
      continue;
    }
    // next moves on before the visit, so the child is not met again when its frame is popped back
    // to.
    const Child& child = top.children[top.next++];
    WalkedEntry entry{top.path / child.name, child.type, child.name};
    if (visit(entry) == WalkStep::Stop) return false;
    if (entry.type != WalkedEntry::Type::Directory) continue;
    // O_NOFOLLOW: an entry replaced by a link since it was listed is not entered.
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    const int fd = top.dir ? ::openat(::dirfd(top.dir.get()), child.name.c_str(), kFlags)
                           : ::open(entry.path.c_str(), kFlags);
    // The new frame is kept open while the depth stays under the cap: with 8 frames it becomes the
    // 9th and keeps its handle; with 9 frames it does not. That leaves at most 9 kept handles plus
    // the one being read.
    const bool keep_open = stack.size() + 1 < kMaxOpenDirs;
    auto frame = read_directory(fd, std::move(entry.path), stack, keep_open, identity_hook);
    // No frame (unreadable or a cycle) means the directory was reported but is not entered.
    if (frame) stack.push_back(std::move(*frame));
  }
  return true;
}

// Walks the term's documents until one is alive in the segment.
vantrel::Result<bool> term_info_live(const vantrel::SegmentReader& segment,
                                     const vantrel::InvertedIndexReader& inverted,
                                     const vantrel::TermInfo& info) {
  // No alive bitset means nothing in the segment is deleted.
  if (!segment.alive_bitset()) return true;
  auto postings = inverted.read_block_postings_from_terminfo(info, vantrel::RecordOption::Basic);
  if (!postings) return tl::unexpected(std::move(postings.error()));
  // Postings are read block by block; an empty block ends them, whether at the end or after a read
  // error.
  while (!postings->docs().empty()) {
    for (vantrel::DocId doc : postings->docs()) {
      if (!segment.is_deleted(doc)) return true;
    }
    postings->advance();
  }
  // An empty block can also stop a failed read, so the error is checked before answering false.
  if (postings->error()) return tl::unexpected(*postings->error());
  return false;
}

}  // namespace

std::string path_text(const std::filesystem::path& path) {
  return shell::path_to_text_lossy(path.native());
}

bool is_supported_file(const std::filesystem::path& path) { return is_supported_extension(path); }

bool is_hidden_name(std::string_view name) {
  // Names that are not valid UTF-8 fail here, so they are never hidden.
  return !name.empty() && name.front() == '.' && vantrel::utf8::is_valid(name);
}

bool walk_folder(const std::filesystem::path& root,
                 const std::function<WalkStep(const WalkedEntry&)>& visit) {
  return walk_folder_impl(root, visit, nullptr);
}

bool detail::walk_folder(const std::filesystem::path& root,
                         const std::function<WalkStep(const WalkedEntry&)>& visit,
                         const DirIdentityHook& identity_hook) {
  return walk_folder_impl(root, visit, identity_hook);
}

bool is_candidate(const WalkedEntry& entry) {
  return !is_hidden_name(entry.name) && entry.type == WalkedEntry::Type::File &&
         is_supported_file(entry.path);
}

bool path_is_under(const std::filesystem::path& path, const std::filesystem::path& root) {
  // Empty components of path are skipped as well, so trailing or doubled separators on either side
  // do not break the match; a root with no components holds every path.
  auto p = path.begin();
  for (const auto& component : root) {
    // A trailing separator shows up as an empty last component; it names no folder.
    if (component.empty()) continue;
    while (p != path.end() && p->empty()) ++p;
    if (p == path.end() || *p != component) return false;
    ++p;
  }
  return true;
}

std::optional<std::filesystem::path> folder_for_path(
    const std::filesystem::path& path, const std::vector<std::filesystem::path>& walk_roots) {
  std::optional<std::filesystem::path> best;
  size_t best_depth = 0;
  for (const auto& root : walk_roots) {
    if (!path_is_under(path, root)) continue;
    size_t depth = 0;
    // Only non-empty components count; >= lets a later root of equal depth replace an earlier one.
    for (const auto& component : root) depth += component.empty() ? 0 : 1;
    if (!best || depth >= best_depth) {
      best = root;
      best_depth = depth;
    }
  }
  return best;
}

std::vector<std::string> folders_containing_path(
    const std::filesystem::path& path, const std::vector<std::filesystem::path>& walk_roots) {
  std::vector<std::string> texts;
  for (const auto& root : walk_roots) {
    if (path_is_under(path, root)) texts.push_back(path_text(root));
  }
  return texts;
}

std::string file_signature(const std::filesystem::path& path,
                           const std::vector<std::string>& roots) {
  struct stat st {};
  // stat follows links, so a linked file is stamped by its target.
  if (::stat(path.c_str(), &st) != 0) return {};
  const auto secs = static_cast<int64_t>(st.st_mtim.tv_sec);
  const auto nanos = static_cast<int64_t>(st.st_mtim.tv_nsec);
  // A negative time, an out-of-range nanosecond count or a negative size gives the empty stamp.
  if (secs < 0 || nanos < 0 || nanos >= 1'000'000'000 || st.st_size < 0) return {};
  std::string stamp = std::to_string(secs);
  stamp += ':';
  stamp += std::to_string(nanos);
  stamp += ':';
  stamp += std::to_string(static_cast<uint64_t>(st.st_size));
  stamp += ':';
  for (size_t i = 0; i < roots.size(); ++i) {
    if (i > 0) stamp += '\n';
    stamp += roots[i];
  }
  return stamp;
}

std::string file_stamp_term(std::string_view path_text, std::string_view stamp) {
  std::string term;
  term.reserve(path_text.size() + 1 + stamp.size());
  term.append(path_text);
  // POSIX paths hold no NUL, so the first NUL in a term always separates the path from the stamp.
  term.push_back('\0');
  term.append(stamp);
  return term;
}

vantrel::Result<bool> is_term_live(const vantrel::SegmentReader& segment,
                                   const vantrel::InvertedIndexReader& inverted,
                                   std::span<const uint8_t> key) {
  // Without deletes every term is live; postings are opened only where documents were deleted.
  if (!segment.alive_bitset()) return true;
  // The outer result fails on a read error; the inner optional is empty when the term is absent.
  auto info = inverted.get_term_info(key);
  if (!info) return tl::unexpected(std::move(info.error()));
  if (!*info) return false;
  return term_info_live(segment, inverted, **info);
}

std::string discovery_error_text(const vantrel::VantrelError& error) {
  if (error.kind() == vantrel::VantrelError::Kind::Io) return error.io_error().display();
  return vantrel::format_engine_error(error);
}

tl::expected<KnownStamps, std::string> build_known_stamps(const vantrel::Searcher& searcher,
                                                          uint32_t file_stamp_field) {
  KnownStamps stamps;
  // Holds paths already found with two stamps: with A in one segment, B in a second and A in a
  // third, the path is erased at the second and stays out at the third.
  std::unordered_set<std::string> conflicting;
  for (const auto& segment : searcher.segment_readers()) {
    auto inverted = segment->inverted_index(file_stamp_field);
    if (!inverted) return tl::unexpected(vantrel::format_engine_error(inverted.error()));
    vantrel::TermStreamer stream = (*inverted)->terms().stream();
    while (stream.advance()) {
      const auto key = stream.key();
      std::string_view value(reinterpret_cast<const char*>(key.data()), key.size());
      if (!vantrel::utf8::is_valid(value)) continue;
      const size_t nul = value.find('\0');
      // Terms with no separator or an empty path are passed over.
      if (nul == std::string_view::npos || nul == 0) continue;
      std::string path(value.substr(0, nul));
      if (conflicting.contains(path)) continue;
      // A term whose documents are all deleted is skipped, so only live stamps count.
      auto live = term_info_live(*segment, **inverted, stream.value());
      if (!live) return tl::unexpected(discovery_error_text(live.error()));
      if (!*live) continue;
      std::string_view stamp = value.substr(nul + 1);
      auto known = stamps.find(path);
      if (known == stamps.end()) {
        stamps.emplace(std::move(path), std::string(stamp));
      } else if (known->second != stamp) {
        stamps.erase(known);
        conflicting.insert(std::move(path));
      }
    }
    // The streamer stops on a read error as well, so the error is checked after the loop.
    if (stream.error()) return tl::unexpected(discovery_error_text(*stream.error()));
  }
  return stamps;
}

}  // namespace folioscan
