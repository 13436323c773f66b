// `Directory`: the one storage interface of the engine, a flat folder of files addressed by paths
// relative to its root. Directory objects are shared by many holders and used from several
// threads at once. `MmapDirectory` serves it from a real folder; `ManagedDirectory` wraps another
// directory to record the files the index owns and to give them checked footers.
//
// Also here: the two lock files of an index folder and the guard that holds one.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "engine/common/file_slice.h"
#include "engine/common/io_error.h"
#include "engine/common/owned_bytes.h"
#include "engine/core/result.h"
#include "engine/core/vantrel_error.h"
#include "engine/directory/terminating_writer.h"
#include "engine/directory/watch.h"

namespace vantrel {

// A lock file and whether taking it waits for the holder or fails at once.
struct LockDescriptor {
  std::string filepath;
  bool is_blocking = false;
};

// ".vantrel-writer.lock", not blocking: one index writer per index folder.
const LockDescriptor& writer_lock_descriptor();
// ".vantrel-meta.lock", blocking: orders meta-file reads for new searchers against garbage
// collection.
const LockDescriptor& meta_lock_descriptor();

// Holds a lock until dropped. Opaque on purpose: all a holder can do is let it go.
class DirectoryLockGuard {
 public:
  virtual ~DirectoryLockGuard() = default;
};
using DirectoryLock = std::unique_ptr<DirectoryLockGuard>;

// The explanation attached to a busy writer lock when an index writer is created.
inline constexpr const char* kWriterLockExplanation =
    "Failed to acquire index lock. If you are using a regular directory, this means there is "
    "already an `IndexWriter` working on this `Directory`, in this process or in a different "
    "process.";

class Directory {
 public:
  virtual ~Directory() = default;

  // A new boxed directory sharing this one's state.
  virtual std::unique_ptr<Directory> clone_box() const = 0;
  // `fmt_debug`.
  virtual std::string debug() const = 0;

  virtual tl::expected<std::shared_ptr<const ByteSource>, ReadOpenError> open_byte_source(
      std::string_view path) const = 0;
  // The whole file as a slice; the default wraps `open_byte_source`.
  virtual tl::expected<FileSlice, ReadOpenError> open_slice(std::string_view path) const;
  virtual tl::expected<void, FileDeleteError> delete_file(std::string_view path) const = 0;
  virtual tl::expected<bool, ReadOpenError> file_exists(std::string_view path) const = 0;
  // A new file; an existing name fails with `FileAlreadyExists`.
  virtual tl::expected<WriteHandle, WriteOpenError> open_writer(std::string_view path) const = 0;
  virtual tl::expected<std::vector<uint8_t>, ReadOpenError> read_all(
      std::string_view path) const = 0;
  // Replaces the file's whole content in one step. The folder is not synced.
  virtual IoResult<void> write_atomically(std::string_view path,
                                          std::span<const uint8_t> data) const = 0;
  // Makes new and replaced folder entries durable.
  virtual IoResult<void> sync_dir() const = 0;
  virtual tl::expected<DirectoryLock, LockAcquireError> take_lock(
      const LockDescriptor& lock) const = 0;
  virtual Result<WatchHandle> watch_changes(WatchCallback callback) const = 0;
  // Deletes the temporary files that `write_atomically` leaves behind when its process dies
  // during a replacement, and no other file; returns the names deleted. Only the holder of the
  // writer lock calls it, with that lock: every replacement in an index folder is made under it
  // (or by the index's creation, before any writer can exist), so no temporary still being
  // written can go. The default has no such files.
  virtual IoResult<std::vector<std::string>> remove_atomic_write_temporaries(
      const DirectoryLock& writer_lock) const;
};

}  // namespace vantrel
