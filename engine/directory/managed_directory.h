// `ManagedDirectory`: wraps the index folder's directory and records the relative path of every
// file the index creates through it in ".managed.json". Files written through its writers get the
// checked footer; files read through its slices have the footer checked and cut off. Garbage
// collection deletes the recorded files that nothing alive refers to any more.
//
// Only plain file names (no separator, not "." or "..") are ever deleted: a list naming anything
// else is refused as corrupt when it is read, and each path is checked again before its deletion,
// so a damaged or crafted list cannot reach files outside the index folder.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/core/result.h"
#include "engine/directory/directory.h"

namespace vantrel {

inline constexpr const char* kManagedFilePath = ".managed.json";

// The outcome of one garbage collection.
struct GarbageCollectionReport {
  std::vector<std::string> deleted_paths;  // gone: deleted now or found missing
  std::vector<std::string> failed_paths;   // deletion failed; they stay recorded
};

// True for a name that stays inside the folder it is joined to.
bool is_plain_file_name(std::string_view path);

class ManagedDirectory final : public Directory {
 public:
  // Takes the directory over and reads ".managed.json" (a missing list is an empty one).
  static Result<ManagedDirectory> wrap(std::unique_ptr<Directory> directory);

  ManagedDirectory(const ManagedDirectory& other);
  ManagedDirectory& operator=(const ManagedDirectory& other);
  ManagedDirectory(ManagedDirectory&&) noexcept = default;
  ManagedDirectory& operator=(ManagedDirectory&&) noexcept = default;
  ~ManagedDirectory() override;

  std::unique_ptr<Directory> clone_box() const override;
  std::string debug() const override;
  tl::expected<std::shared_ptr<const ByteSource>, ReadOpenError> open_byte_source(
      std::string_view path) const override;
  // The body of a footed file (`managed_open_slice`).
  tl::expected<FileSlice, ReadOpenError> open_slice(std::string_view path) const override;
  tl::expected<void, FileDeleteError> delete_file(std::string_view path) const override;
  tl::expected<bool, ReadOpenError> file_exists(std::string_view path) const override;
  // Records the path (unless it is recorded already), creates the file, and returns a writer whose
  // `terminate` appends the footer.
  tl::expected<WriteHandle, WriteOpenError> open_writer(std::string_view path) const override;
  tl::expected<std::vector<uint8_t>, ReadOpenError> read_all(std::string_view path) const override;
  // Records the path, then replaces the file (no footer).
  IoResult<void> write_atomically(std::string_view path,
                                  std::span<const uint8_t> data) const override;
  IoResult<void> sync_dir() const override;
  tl::expected<DirectoryLock, LockAcquireError> take_lock(
      const LockDescriptor& lock) const override;
  Result<WatchHandle> watch_changes(WatchCallback callback) const override;
  // The wrapped directory's; the temporaries were never recorded in the list.
  IoResult<std::vector<std::string>> remove_atomic_write_temporaries(
      const DirectoryLock& writer_lock) const override;

  // Records several paths with one save of the list (none when all are recorded already), so
  // that a writer about to create a group of files pays one durable list rewrite instead of one
  // per file; their `open_writer` then saves nothing. A name is durably listed before its file
  // exists, so a crash leaves every new file collectable; a name whose file is never created is
  // harmless, since collection passes over a missing file and drops its name. When the save
  // fails, the call fails as `open_writer` would; the names stay recorded in memory, as one
  // name does after a failed `open_writer`, and reach the disk with the next save.
  IoResult<void> register_managed_files(std::span<const std::string> paths) const;

  // Deletes every recorded path that `living_files` does not return and drops the deleted ones
  // from the list. `living_files` is called while the list's read lock and the meta lock file are
  // held, so no reader of the meta file builds a searcher meanwhile.
  Result<GarbageCollectionReport> collect_dead_files(
      const std::function<std::unordered_set<std::string>()>& living_files) const;

  // A copy of the recorded paths, sorted.
  std::vector<std::string> managed_paths() const;
  const Directory& wrapped() const { return *directory_; }

 private:
  struct MetaInformation;
  ManagedDirectory(std::unique_ptr<Directory> directory, std::shared_ptr<MetaInformation> meta);

  std::unique_ptr<Directory> directory_;
  std::shared_ptr<MetaInformation> meta_;
};

}  // namespace vantrel
