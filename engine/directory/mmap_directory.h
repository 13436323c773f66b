// `MmapDirectory`: the `Directory` of a real folder. Files are read through read-only memory maps
// shared by every reader of a file (a cache of weak references keeps no idle file mapped), written
// through plain descriptors and replaced atomically through a temporary file and a rename. Lock
// files use advisory flock(2) locks on their own open file descriptions. Every descriptor is
// opened close-on-exec, so programs the application starts inherit none of them. The mode new
// files are created with is an option: a caller keeping private data asks for 0600 rather than
// relying on the process's file-creation mask, which it may not own.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <tl/expected.hpp>

#include "engine/directory/directory.h"

namespace vantrel {

// The `TerminatingWriter` of a plain file descriptor; `terminate` is fdatasync(2).
class SyncedFileWriter final : public TerminatingWriter {
 public:
  explicit SyncedFileWriter(int fd) : fd_(fd) {}
  ~SyncedFileWriter() override;
  SyncedFileWriter(const SyncedFileWriter&) = delete;
  SyncedFileWriter& operator=(const SyncedFileWriter&) = delete;

  IoResult<size_t> write(std::span<const uint8_t> bytes) override;
  IoResult<void> flush() override { return {}; }
  IoResult<void> terminate() override;

 private:
  int fd_;
};

struct MmapDirectoryOptions {
  // The permission bits every file the directory creates asks for (segment files, lock files,
  // atomic replacements), before the process's file-creation mask is applied. An atomic
  // replacement never asks for more than 0600, whatever is given here.
  mode_t file_mode = 0666;
};

class MmapDirectory final : public Directory {
 public:
  // Opens an existing folder; creates nothing on disk. Copies share the options.
  static tl::expected<MmapDirectory, DirectoryOpenError> open(const std::filesystem::path& path,
                                                              MmapDirectoryOptions options = {});

  // The canonical absolute path of the folder.
  const std::filesystem::path& root() const;

  std::unique_ptr<Directory> clone_box() const override;
  std::string debug() const override;
  tl::expected<std::shared_ptr<const ByteSource>, ReadOpenError> open_byte_source(
      std::string_view path) const override;
  tl::expected<void, FileDeleteError> delete_file(std::string_view path) const override;
  tl::expected<bool, ReadOpenError> file_exists(std::string_view path) const override;
  tl::expected<WriteHandle, WriteOpenError> open_writer(std::string_view path) const override;
  tl::expected<std::vector<uint8_t>, ReadOpenError> read_all(std::string_view path) const override;
  IoResult<void> write_atomically(std::string_view path,
                                  std::span<const uint8_t> data) const override;
  IoResult<void> sync_dir() const override;
  tl::expected<DirectoryLock, LockAcquireError> take_lock(
      const LockDescriptor& lock) const override;
  Result<WatchHandle> watch_changes(WatchCallback callback) const override;
  // Deletes the regular files of the folder itself named like `write_atomically`'s temporaries:
  // ".tmp" and six letters or digits (ASCII).
  IoResult<std::vector<std::string>> remove_atomic_write_temporaries(
      const DirectoryLock& writer_lock) const override;

 private:
  struct Inner;
  explicit MmapDirectory(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

}  // namespace vantrel
