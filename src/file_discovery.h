// File discovery and change detection for the indexing run: which files under the registered
// folders are looked at (our own directory walker with its hidden-name filter and the supported
// file types), which registered folder a file belongs to, the file stamp that stands for a file's
// state, and `KnownStamps`, the stamps already in the index that a run compares against so that
// an unchanged file is never read again.
//
// Paths become text in one way only, `shell::path_to_text_lossy` (bytes that are not UTF-8 become
// U+FFFD); the same text is stored in the index and compared here.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <unordered_map>
#include <vector>

#include "engine/core/result.h"

namespace vantrel {
class Searcher;
class SegmentReader;
class InvertedIndexReader;
}  // namespace vantrel

namespace folioscan {

// The path as text (broken UTF-8 replaced by U+FFFD): the one form stored and compared.
std::string path_text(const std::filesystem::path& path);

// True when the file's type is indexed: its final component is a normal name whose extension
// (after the last dot, not a leading dot alone) is one of the nine kinds, ASCII case ignored.
// The same rule as the extraction's dispatch.
bool is_supported_file(const std::filesystem::path& path);

// True when `name` (raw bytes) is valid UTF-8 and starts with ".". Names that are not valid
// UTF-8 are never hidden.
bool is_hidden_name(std::string_view name);

// One entry reported by the walker.
struct WalkedEntry {
  enum class Type { File, Directory, Symlink, Other };
  std::filesystem::path path;  // the root joined with the names below it
  Type type = Type::Other;     // never resolved through a link (the root excepted)
  std::string name;            // the final component's raw bytes (the whole path without one)
};

enum class WalkStep { Continue, Stop };

// Walks `root` depth-first, a directory's own entry before its contents, siblings in byte order
// of their names; the root is the first entry. The root is resolved through links; a link met
// below it is reported as `Symlink` and never entered. Hidden names (`is_hidden_name`) are
// dropped, and a hidden directory's contents are not visited. A directory whose (device, inode)
// equals one of its ancestors' (a bind-mount cycle) is reported but not entered. At most 10
// directory handles are open at once, whatever the depth. Unreadable directories and entries
// that vanish during the walk are passed over silently.
//
// `visit` returning `Stop` ends the walk at once; the result is false then, true when the walk
// ran to its end.
bool walk_folder(const std::filesystem::path& root,
                 const std::function<WalkStep(const WalkedEntry&)>& visit);

// The candidate test: a regular file (not a link) with a visible name and a supported type.
bool is_candidate(const WalkedEntry& entry);

// Component-wise containment: true when `root`'s components are a prefix of `path`'s
// (/data/case holds /data/case/a.pdf but not /data/cases/a.pdf).
bool path_is_under(const std::filesystem::path& path, const std::filesystem::path& root);

// The deepest walk root holding `path` (most components; on a tie the later root), or none.
std::optional<std::filesystem::path> folder_for_path(
    const std::filesystem::path& path, const std::vector<std::filesystem::path>& walk_roots);

// The texts of every walk root holding `path`, in walk-root order (the run sorts them).
std::vector<std::string> folders_containing_path(
    const std::filesystem::path& path, const std::vector<std::filesystem::path>& walk_roots);

// The file stamp "secs:nanos:size:roots", roots joined by a line feed in the order given, for
// example "12:500000000:2048:/r". Empty when the metadata (links followed) cannot be read, or the
// modification time lies before 1970.
std::string file_signature(const std::filesystem::path& path,
                           const std::vector<std::string>& roots);

// The file_stamp field's value: the path text, one NUL, the stamp.
std::string file_stamp_term(std::string_view path_text, std::string_view stamp);

// Path text to stamp text of the files indexed earlier. A path with two different live stamps
// is left out, so its file is processed again.
using KnownStamps = std::unordered_map<std::string, std::string>;

// Collects every live file_stamp term of every segment of `searcher`. Fails with the engine or
// I/O error's text when a dictionary or a term's postings cannot be read.
tl::expected<KnownStamps, std::string> build_known_stamps(const vantrel::Searcher& searcher,
                                                          uint32_t file_stamp_field);

// Whether any document holding the term (`key`: the value bytes after the term's 5-byte header)
// in `inverted` (one field of `segment`) is still alive. Every term is live in a segment without
// deletes (no postings are opened then); a term that is not found is not live.
vantrel::Result<bool> is_term_live(const vantrel::SegmentReader& segment,
                                   const vantrel::InvertedIndexReader& inverted,
                                   std::span<const uint8_t> key);

// The error text a run reports for a failed dictionary or postings read: the I/O error's own
// text for an I/O failure, the engine's message otherwise.
std::string discovery_error_text(const vantrel::VantrelError& error);

namespace detail {
// The identity the walker compares to detect a directory that is its own ancestor.
struct DirIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  friend bool operator==(const DirIdentity&, const DirIdentity&) = default;
};
// Maps a directory's path and its real identity to the identity the walker uses. Tests pass one
// to make a directory look like a bind mount of its ancestor, which needs root to build for real.
using DirIdentityHook =
    std::function<DirIdentity(const std::filesystem::path& dir, DirIdentity real)>;
bool walk_folder(const std::filesystem::path& root,
                 const std::function<WalkStep(const WalkedEntry&)>& visit,
                 const DirIdentityHook& identity_hook);
}  // namespace detail

}  // namespace folioscan
