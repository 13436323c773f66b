// A `Directory` wrapper for crash-safety tests: it forwards everything to the directory it wraps
// and fails the k-th write, sync, rename or delete from the moment a fault is armed, with an EIO
// I/O error. Writes are the write calls of writers opened through it; syncs are `sync_dir` and
// writer terminations (fdatasync); renames are `write_atomically` (the replacement is skipped, as
// if it had failed before the rename); deletes are `delete_file`. Copies made with `clone_box`
// share the counters, armed faults, operation log and hook, as a directory's copies share their
// state.
//
// The operation log records every changing call in the order it was made (write-opens, writes,
// syncs, atomic writes, deletes) with its path, so that tests can check durability orders such as
// "a file is synced before the meta file that names it is replaced". A hook sees each logged call
// before it is carried out; crash tests use it to stop the process at an exact call.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/directory/directory.h"

namespace folioscan::testing {

class FaultDirectory final : public vantrel::Directory {
 public:
  enum class Op { Write = 0, Sync = 1, Rename = 2, Delete = 3 };

  // One changing call as the operation log records it.
  struct LoggedCall {
    enum class Kind {
      OpenWrite,    // `open_writer` (whether or not the file could be created)
      Write,        // one write call of such a writer
      Sync,         // a writer's termination (fdatasync) or `sync_dir` (empty path)
      AtomicWrite,  // `write_atomically`: temporary file, sync and rename
      Delete,       // `delete_file`
    };
    Kind kind;
    std::string path;
    bool injected = false;  // failed by an armed fault instead of being carried out

    friend bool operator==(const LoggedCall&, const LoggedCall&) = default;
  };
  // Called with each logged call (numbered from 1 since the directory was made) before it is
  // carried out, on the thread that makes it.
  using CallHook = std::function<void(uint64_t number, const LoggedCall& call)>;

  explicit FaultDirectory(std::unique_ptr<vantrel::Directory> inner);

  // Fails the k-th (1 = next) call of `op` counted from now; the calls before and after succeed.
  void fail_nth(Op op, uint64_t k);
  // Fails every call of `op` from the k-th on.
  void fail_from(Op op, uint64_t k);
  void clear_faults();
  // Calls of `op` seen so far (failed ones included).
  uint64_t count(Op op) const;
  // Relative paths of the `write_atomically` calls seen so far, in order.
  std::vector<std::string> atomic_writes() const;

  // The changing calls seen so far, in order; `clear_log` empties the list (numbering goes on).
  std::vector<LoggedCall> log() const;
  void clear_log();
  // Logged calls seen so far, cleared ones included.
  uint64_t num_logged_calls() const;
  // Installs (or with an empty function removes) the hook.
  void set_call_hook(CallHook hook);

  std::unique_ptr<vantrel::Directory> clone_box() const override;
  std::string debug() const override;
  tl::expected<std::shared_ptr<const vantrel::ByteSource>, vantrel::ReadOpenError> open_byte_source(
      std::string_view path) const override;
  tl::expected<vantrel::FileSlice, vantrel::ReadOpenError> open_slice(
      std::string_view path) const override;
  tl::expected<void, vantrel::FileDeleteError> delete_file(std::string_view path) const override;
  tl::expected<bool, vantrel::ReadOpenError> file_exists(std::string_view path) const override;
  tl::expected<vantrel::WriteHandle, vantrel::WriteOpenError> open_writer(
      std::string_view path) const override;
  tl::expected<std::vector<uint8_t>, vantrel::ReadOpenError> read_all(
      std::string_view path) const override;
  vantrel::IoResult<void> write_atomically(std::string_view path,
                                           std::span<const uint8_t> data) const override;
  vantrel::IoResult<void> sync_dir() const override;
  tl::expected<vantrel::DirectoryLock, vantrel::LockAcquireError> take_lock(
      const vantrel::LockDescriptor& lock) const override;
  vantrel::Result<vantrel::WatchHandle> watch_changes(
      vantrel::WatchCallback callback) const override;
  // Passed through, neither logged nor failed: it is no step of a commit.
  vantrel::IoResult<std::vector<std::string>> remove_atomic_write_temporaries(
      const vantrel::DirectoryLock& writer_lock) const override;

  struct State;

 private:
  FaultDirectory(std::shared_ptr<vantrel::Directory> inner, std::shared_ptr<State> state)
      : inner_(std::move(inner)), state_(std::move(state)) {}

  std::shared_ptr<vantrel::Directory> inner_;
  std::shared_ptr<State> state_;
};

}  // namespace folioscan::testing
