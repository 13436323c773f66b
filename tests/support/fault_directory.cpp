/*
 * Wraps another directory and sends each changing call through one shared State, which counts it
 * per Op, appends it to the log, decides from the armed faults whether it fails and then runs the
 * hook. Reads, existence checks, locks and watches go straight to the inner directory. Writers
 * opened here are wrapped in FaultWriter, so their writes and terminations pass through the same
 * State. An armed fault holds an absolute call number, computed from the count at arming time.
 */
#include "tests/support/fault_directory.h"

#include <cerrno>

namespace folioscan::testing {

using namespace vantrel;

struct FaultDirectory::State {
  struct Fault {
    uint64_t first = 0;  // absolute call number that fails first
    bool repeat = false;
  };
  using Kind = LoggedCall::Kind;

  mutable std::mutex mutex;
  // Both arrays are indexed by the value of Op (0 to 3).
  std::array<uint64_t, 4> counts{};
  std::array<std::optional<Fault>, 4> faults{};
  std::vector<std::string> atomic_writes;
  std::vector<LoggedCall> log;
  // Counts every logged call, OpenWrite included, and clear_log leaves it as it is, so hook
  // numbers keep rising.
  uint64_t logged = 0;
  // Shared so that a call already running the hook keeps it while another thread replaces it.
  std::shared_ptr<const CallHook> hook;

  // Counts one call of `op`; true when it must fail. Caller holds the mutex.
  bool next_locked(Op op) {
    const auto i = static_cast<size_t>(op);
    // The counter rises before the check, so a failed call is counted too.
    const uint64_t n = ++counts[i];
    const auto& f = faults[i];
    if (!f) return false;
    // Example: fail_nth(Write, 2) with 5 writes seen stores first = 7, so the 6th write passes,
    // the 7th fails and the 8th passes; with fail_from, the 7th and every later write fails.
    return f->repeat ? n >= f->first : n == f->first;
  }

  // Logs one changing call (counted as `op` when it is one of the faultable kinds), runs the hook
  // and returns whether the call must fail.
  bool record(Kind kind, std::string_view path, std::optional<Op> op) {
    std::shared_ptr<const CallHook> run;
    uint64_t number = 0;
    LoggedCall call{kind, std::string(path), false};
    {
      std::lock_guard lock(mutex);
      // OpenWrite passes no op: it is logged but never counted or failed.
      if (op) call.injected = next_locked(*op);
      number = ++logged;
      log.push_back(call);
      // The hook is copied under the lock and run after the lock is released, so a hook can call
      // the directory's locked methods without blocking on its own thread.
      run = hook;
    }
    if (run) (*run)(number, call);
    return call.injected;
  }
};

namespace {

IoError injected() { return IoError::from_errno(EIO); }

// Counts the write calls and terminations of a writer opened through the fault directory.
class FaultWriter final : public TerminatingWriter {
 public:
  using Kind = FaultDirectory::LoggedCall::Kind;
  using Op = FaultDirectory::Op;

  FaultWriter(std::unique_ptr<TerminatingWriter> inner,
              std::shared_ptr<FaultDirectory::State> state, std::string path)
      : inner_(std::move(inner)), state_(std::move(state)), path_(std::move(path)) {}

  IoResult<size_t> write(std::span<const uint8_t> bytes) override {
    // An injected write returns before any bytes reach the inner writer.
    if (state_->record(Kind::Write, path_, Op::Write)) return IoFail(injected());
    return inner_->write(bytes);
  }
  // Flushes are neither logged nor counted.
  IoResult<void> flush() override { return inner_->flush(); }
  IoResult<void> terminate() override {
    if (state_->record(Kind::Sync, path_, Op::Sync)) return IoFail(injected());
    return inner_->terminate();
  }

 private:
  std::unique_ptr<TerminatingWriter> inner_;
  std::shared_ptr<FaultDirectory::State> state_;
  std::string path_;
};

}  // namespace

FaultDirectory::FaultDirectory(std::unique_ptr<Directory> inner)
    : inner_(std::move(inner)), state_(std::make_shared<State>()) {}

void FaultDirectory::fail_nth(Op op, uint64_t k) {
  std::lock_guard lock(state_->mutex);
  const auto i = static_cast<size_t>(op);
  // Since the count is added, k = 1 names the next call. With k = 0, fail_nth never fires and
  // fail_from fails every later call.
  state_->faults[i] = State::Fault{state_->counts[i] + k, false};
}

void FaultDirectory::fail_from(Op op, uint64_t k) {
  std::lock_guard lock(state_->mutex);
  const auto i = static_cast<size_t>(op);
  state_->faults[i] = State::Fault{state_->counts[i] + k, true};
}

void FaultDirectory::clear_faults() {
  std::lock_guard lock(state_->mutex);
  // Counts stay, so a later fault is still measured from the current totals.
  state_->faults = {};
}

uint64_t FaultDirectory::count(Op op) const {
  std::lock_guard lock(state_->mutex);
  return state_->counts[static_cast<size_t>(op)];
}

std::vector<std::string> FaultDirectory::atomic_writes() const {
  std::lock_guard lock(state_->mutex);
  return state_->atomic_writes;
}

std::vector<FaultDirectory::LoggedCall> FaultDirectory::log() const {
  std::lock_guard lock(state_->mutex);
  return state_->log;
}

void FaultDirectory::clear_log() {
  std::lock_guard lock(state_->mutex);
  state_->log.clear();
}

uint64_t FaultDirectory::num_logged_calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->logged;
}

void FaultDirectory::set_call_hook(CallHook hook) {
  std::lock_guard lock(state_->mutex);
  // An empty function stores null, and record then skips the hook.
  state_->hook = hook ? std::make_shared<const CallHook>(std::move(hook)) : nullptr;
}

std::unique_ptr<Directory> FaultDirectory::clone_box() const {
  // The copy shares inner_ and state_ rather than copying them.
  return std::unique_ptr<Directory>(new FaultDirectory(inner_, state_));
}

std::string FaultDirectory::debug() const { return "FaultDirectory(" + inner_->debug() + ")"; }

tl::expected<std::shared_ptr<const ByteSource>, ReadOpenError> FaultDirectory::open_byte_source(
    std::string_view path) const {
  return inner_->open_byte_source(path);
}

tl::expected<FileSlice, ReadOpenError> FaultDirectory::open_slice(std::string_view path) const {
  return inner_->open_slice(path);
}

tl::expected<void, FileDeleteError> FaultDirectory::delete_file(std::string_view path) const {
  if (state_->record(LoggedCall::Kind::Delete, path, Op::Delete)) {
    return tl::unexpected(
        FileDeleteError{FileDeleteError::Kind::IoError, std::string(path), injected()});
  }
  return inner_->delete_file(path);
}

tl::expected<bool, ReadOpenError> FaultDirectory::file_exists(std::string_view path) const {
  return inner_->file_exists(path);
}

tl::expected<WriteHandle, WriteOpenError> FaultDirectory::open_writer(std::string_view path) const {
  // Logged before the inner open, so a failed open still appears in the log.
  state_->record(LoggedCall::Kind::OpenWrite, path, std::nullopt);
  auto handle = inner_->open_writer(path);
  if (!handle) return tl::unexpected(std::move(handle.error()));
  return WriteHandle(
      std::make_unique<FaultWriter>(std::move(*handle).into_inner(), state_, std::string(path)));
}

tl::expected<std::vector<uint8_t>, ReadOpenError> FaultDirectory::read_all(
    std::string_view path) const {
  return inner_->read_all(path);
}

IoResult<void> FaultDirectory::write_atomically(std::string_view path,
                                                std::span<const uint8_t> data) const {
  {
    std::lock_guard lock(state_->mutex);
    // Recorded before the fault check, so an injected atomic write is listed here too.
    state_->atomic_writes.emplace_back(path);
  }
  // On injection the inner write_atomically is never called, so the file it would replace keeps
  // its old contents.
  if (state_->record(LoggedCall::Kind::AtomicWrite, path, Op::Rename)) return IoFail(injected());
  return inner_->write_atomically(path, data);
}

IoResult<void> FaultDirectory::sync_dir() const {
  // Logged with an empty path and counted under Sync together with writer terminations, so
  // fail_nth(Sync, k) counts both kinds as one sequence.
  if (state_->record(LoggedCall::Kind::Sync, "", Op::Sync)) return IoFail(injected());
  return inner_->sync_dir();
}

tl::expected<DirectoryLock, LockAcquireError> FaultDirectory::take_lock(
    const LockDescriptor& lock) const {
  return inner_->take_lock(lock);
}

Result<WatchHandle> FaultDirectory::watch_changes(WatchCallback callback) const {
  return inner_->watch_changes(std::move(callback));
}

IoResult<std::vector<std::string>> FaultDirectory::remove_atomic_write_temporaries(
    const DirectoryLock& writer_lock) const {
  return inner_->remove_atomic_write_temporaries(writer_lock);
}

}  // namespace folioscan::testing
