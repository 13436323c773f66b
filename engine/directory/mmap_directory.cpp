/*
 * Implements the Directory operations over one folder of a POSIX file system. Reads map whole
 * files read-only and share each mapping through a per-directory cache of weak pointers keyed by a
 * normalised path. Writers create files exclusively and sync them with fdatasync, and an atomic
 * write puts the data in a randomly named temporary beside the target and renames it over. Locks
 * are flock on a lock file, released when the guard closes its descriptor. All clones of one
 * opened directory share a single Inner, so the root, options, cache and meta.json watcher are
 * common to them.
 */
#include "engine/directory/mmap_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "engine/common/panic.h"
#include "engine/common/texts.h"

namespace vantrel {
namespace {

// A read-only shared mapping of a whole file, unmapped when its last holder goes.
struct MmapRegion {
  MmapRegion(void* a, size_t n) : addr(a), len(n) {}
  // Not copyable, so each mapping is unmapped exactly once, by the last shared_ptr holder.
  MmapRegion(const MmapRegion&) = delete;
  MmapRegion& operator=(const MmapRegion&) = delete;
  ~MmapRegion() { ::munmap(addr, len); }
  void* addr;
  size_t len;
};

// Cache keys ignore repeated and trailing separators.
std::string cache_key(const std::filesystem::path& full) {
  // Example: "/idx//a.seg/" becomes "/idx/a.seg": the root gives the leading slash, the empty part
  // left by the trailing separator is skipped, and the size check keeps a second slash from
  // following the lone root one.
  std::string key;
  if (full.has_root_directory()) key.push_back('/');
  for (const auto& part : full.relative_path()) {
    const std::string& name = part.native();
    if (name.empty()) continue;
    if (key.size() > 1) key.push_back('/');
    key.append(name);
  }
  return key;
}

// O_CLOEXEC keeps the descriptor from passing into programs started with exec; an open interrupted
// by a signal is retried.
int open_cloexec(const std::filesystem::path& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Retries only when interrupted; any other failure is returned as the last OS error.
IoResult<void> fdatasync_retrying(int fd) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return IoFail(IoError::last_os_error());
  }
  return {};
}

IoResult<void> write_all_fd(int fd, std::span<const uint8_t> bytes) {
  // Loops over partial writes, advancing the span by what each call took; a write that takes
  // nothing is reported as WriteZero instead of being retried forever.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoFail(IoError::last_os_error());
    }
    if (n == 0) {
      return IoFail(IoError::custom(IoErrorKind::WriteZero, "failed to write whole buffer"));
    }
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return {};
}

// The per-thread generator behind temporary names: fast, not cryptographic, seeded from the
// operating system's random source.
struct TempNameRng {
  // Zero means this thread's generator has not been seeded yet.
  uint64_t state = 0;
  void reseed() {
    uint64_t seed = 0;
    // If the OS source fails, the seed falls back to the address of a local mixed with the process
    // id shifted into the high half.
    if (::getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) {
      seed = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&seed)) ^
             static_cast<uint64_t>(::getpid()) << 32;
    }
    // Setting the low bit keeps the state non-zero; a xorshift state of zero would stay zero
    // forever.
    state = seed | 1;
  }
  uint64_t next() {  // xorshift64*
    if (state == 0) reseed();
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 0x2545F4914F6CDD1DULL;
  }
};

// One generator per thread, so making names takes no lock.
thread_local TempNameRng tl_temp_rng;

// A temporary of `write_atomically` is named ".tmp" and six characters of this alphabet; the
// leftovers of a killed replacement are recognised by the same constants.
constexpr std::string_view kTempPrefix = ".tmp";
constexpr size_t kTempRandomLen = 6;
constexpr std::string_view kTempChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Example: six picks from the 62 characters give 62^6, about 5.7e10, possible names.
std::string temp_file_name() {
  std::string name(kTempPrefix);
  for (size_t i = 0; i < kTempRandomLen; ++i) {
    name += kTempChars[tl_temp_rng.next() % kTempChars.size()];
  }
  return name;
}

bool is_temp_file_name(std::string_view name) {
  // Accepts exactly the shape temp_file_name produces, ten characters in all: ".tmpAb12Z9"
  // matches, while ".tmpAb12Z" (too short) and ".tmpAb12_9" (underscore not in the alphabet) do
  // not.
  if (name.size() != kTempPrefix.size() + kTempRandomLen || !name.starts_with(kTempPrefix)) {
    return false;
  }
  return name.substr(kTempPrefix.size()).find_first_not_of(kTempChars) == std::string_view::npos;
}

IoError with_path(const IoError& e, const std::filesystem::path& path) {
  // Keeps the error's kind and appends the quoted path to its message.
  return IoError::custom(e.kind(), e.display() + " at path " + debug_quote(path.native()));
}

class FlockGuard final : public DirectoryLockGuard {
 public:
  FlockGuard(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~FlockGuard() override { ::close(fd_); }  // closing the description releases the lock

 private:
  std::string path_;
  // Owned descriptor of the lock file; only the destructor closes it.
  int fd_;
};

}  // namespace

SyncedFileWriter::~SyncedFileWriter() {
  // A negative fd_ means there is no descriptor to close.
  if (fd_ >= 0) ::close(fd_);
}

IoResult<size_t> SyncedFileWriter::write(std::span<const uint8_t> bytes) {
  // A single write call: it may take fewer bytes than given and is not retried on EINTR, so the
  // returned count can be less than the span size.
  ssize_t n = ::write(fd_, bytes.data(), bytes.size());
  if (n < 0) return IoFail(IoError::last_os_error());
  return static_cast<size_t>(n);
}

// Makes the written data durable but leaves the descriptor open until destruction.
IoResult<void> SyncedFileWriter::terminate() { return fdatasync_retrying(fd_); }

struct MmapDirectory::Inner {
  Inner(std::filesystem::path root_path, MmapDirectoryOptions directory_options)
      : root(std::move(root_path)), options(directory_options), watcher(root / "meta.json") {}

  std::filesystem::path root;
  MmapDirectoryOptions options;
  std::mutex cache_mutex;
  // Set when an exception escapes a cache operation; from then on every open_byte_source on this
  // Inner fails, for every clone.
  bool cache_poisoned = false;
  // Weak entries: the cache never keeps a mapping alive, it only lets a live one be reused.
  std::unordered_map<std::string, std::weak_ptr<const MmapRegion>> cache;
  FileWatcher watcher;

  std::filesystem::path full(std::string_view relative) const { return root / relative; }
};

tl::expected<MmapDirectory, DirectoryOpenError> MmapDirectory::open(
    const std::filesystem::path& path, MmapDirectoryOptions options) {
  using Kind = DirectoryOpenError::Kind;
  const std::string given = path.native();
  struct stat st;
  // Any stat failure on the given path is reported as DoesNotExist.
  if (::stat(path.c_str(), &st) != 0) {
    return tl::unexpected(DirectoryOpenError{Kind::DoesNotExist, given, std::nullopt});
  }
  std::error_code ec;
  // canonical resolves symlinks and relative parts, so the stored root is absolute and every later
  // join starts from it.
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec) {
    return tl::unexpected(
        DirectoryOpenError{Kind::IoError, given, IoError::from_errno(ec.value())});
  }
  if (::stat(canonical.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return tl::unexpected(DirectoryOpenError{Kind::NotADirectory, given, std::nullopt});
  }
  options.file_mode &= 0777;  // permission bits only: never set-id or sticky bits
  return MmapDirectory(std::make_shared<Inner>(std::move(canonical), options));
}

const std::filesystem::path& MmapDirectory::root() const { return inner_->root; }

std::unique_ptr<Directory> MmapDirectory::clone_box() const {
  // The clone shares inner_, so it uses the same cache, options and watcher.
  return std::unique_ptr<Directory>(new MmapDirectory(inner_));
}

std::string MmapDirectory::debug() const {
  return "MmapDirectory(" + debug_quote(inner_->root.native()) + ")";
}

tl::expected<std::shared_ptr<const ByteSource>, ReadOpenError> MmapDirectory::open_byte_source(
    std::string_view path) const {
  using Kind = ReadOpenError::Kind;
  const auto full = inner_->full(path);
  const std::string full_text = full.native();
  // The mutex is held across lookup, open and map, so two readers of one path cannot both map it
  // and overwrite each other's cache entry.
  std::unique_lock lock(inner_->cache_mutex);
  // Once poisoned, every read fails with this error instead of using a cache an exception may have
  // left half-updated.
  if (inner_->cache_poisoned) {
    return tl::unexpected(ReadOpenError{
        Kind::IoError, std::string(path),
        IoError::custom(
            IoErrorKind::Other,
            "Failed to acquired write lock on mmap cache while reading " + debug_quote(path)),
        std::nullopt});
  }
  try {
    const std::string key = cache_key(full);
    auto it = inner_->cache.find(key);
    if (it != inner_->cache.end()) {
      // A live mapping is reused: the new source holds another strong reference, which keeps it
      // mapped.
      if (auto region = it->second.lock()) {
        auto* data = static_cast<const uint8_t*>(region->addr);
        size_t len = region->len;
        return std::make_shared<const BytesSource>(
            SharedBytes(std::shared_ptr<const void>(std::move(region)), data, len));
      }
      // The last holder has gone, so the stale entry is dropped and the file is mapped again
      // below.
      inner_->cache.erase(it);
    }
    int fd = open_cloexec(full, O_RDONLY);
    if (fd < 0) {
      int err = errno;
      if (err == ENOENT) {
        return tl::unexpected(ReadOpenError{Kind::FileDoesNotExist, full_text, {}, {}});
      }
      return tl::unexpected(ReadOpenError{Kind::IoError, full_text, IoError::from_errno(err), {}});
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      int err = errno;
      ::close(fd);
      return tl::unexpected(ReadOpenError{Kind::IoError, full_text, IoError::from_errno(err), {}});
    }
    // An empty file gets an empty buffer without calling mmap, which rejects a length of zero.
    if (st.st_size == 0) {
      ::close(fd);
      return std::make_shared<const BytesSource>(SharedBytes());
    }
    // Sizes above the ptrdiff_t maximum are rejected before the cast to size_t.
    if (static_cast<uint64_t>(st.st_size) >
        static_cast<uint64_t>(std::numeric_limits<ptrdiff_t>::max())) {
      ::close(fd);
      return tl::unexpected(ReadOpenError{
          Kind::IoError,
          full_text,
          IoError::custom(IoErrorKind::InvalidData, "memory map length overflows isize"),
          {}});
    }
    const size_t len = static_cast<size_t>(st.st_size);
    void* addr = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
    // errno is saved before close, which could overwrite it.
    int err = errno;
    ::close(fd);  // the mapping outlives the descriptor
    if (addr == MAP_FAILED) {
      return tl::unexpected(ReadOpenError{Kind::IoError, full_text, IoError::from_errno(err), {}});
    }
    auto region = std::make_shared<const MmapRegion>(addr, len);
    // Only a weak reference goes into the cache; the returned source holds the strong one.
    inner_->cache[key] = region;
    return std::make_shared<const BytesSource>(SharedBytes(
        std::shared_ptr<const void>(std::move(region)), static_cast<const uint8_t*>(addr), len));
  } catch (...) {
    // Any exception, such as a failed allocation, poisons the cache while the mutex is still held,
    // then propagates.
    inner_->cache_poisoned = true;
    throw;
  }
}

tl::expected<void, FileDeleteError> MmapDirectory::delete_file(std::string_view path) const {
  // ENOENT gets its own kind, so a file that is already gone is told apart from other failures.
  if (::unlink(inner_->full(path).c_str()) != 0) {
    int err = errno;
    if (err == ENOENT) {
      return tl::unexpected(
          FileDeleteError{FileDeleteError::Kind::FileDoesNotExist, std::string(path), {}});
    }
    return tl::unexpected(FileDeleteError{FileDeleteError::Kind::IoError, std::string(path),
                                          IoError::from_errno(err)});
  }
  return {};
}

tl::expected<bool, ReadOpenError> MmapDirectory::file_exists(std::string_view path) const {
  struct stat st;
  // stat follows symbolic links, so a link whose target is gone fails with ENOENT and reports
  // false.
  if (::stat(inner_->full(path).c_str(), &st) == 0) return true;
  int err = errno;
  if (err == ENOENT) return false;
  return tl::unexpected(
      ReadOpenError{ReadOpenError::Kind::IoError, std::string(path), IoError::from_errno(err), {}});
}

tl::expected<WriteHandle, WriteOpenError> MmapDirectory::open_writer(std::string_view path) const {
  // O_EXCL makes creation fail on an existing name instead of truncating it; the process umask
  // further narrows the mode taken from the options.
  int fd = open_cloexec(inner_->full(path), O_WRONLY | O_CREAT | O_EXCL, inner_->options.file_mode);
  if (fd < 0) {
    int err = errno;
    if (err == EEXIST) {
      return tl::unexpected(
          WriteOpenError{WriteOpenError::Kind::FileAlreadyExists, std::string(path), {}});
    }
    return tl::unexpected(
        WriteOpenError{WriteOpenError::Kind::IoError, std::string(path), IoError::from_errno(err)});
  }
  return WriteHandle(std::make_unique<SyncedFileWriter>(fd));
}

tl::expected<std::vector<uint8_t>, ReadOpenError> MmapDirectory::read_all(
    std::string_view path) const {
  using Kind = ReadOpenError::Kind;
  int fd = open_cloexec(inner_->full(path), O_RDONLY);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) {
      return tl::unexpected(ReadOpenError{Kind::FileDoesNotExist, std::string(path), {}, {}});
    }
    return tl::unexpected(
        ReadOpenError{Kind::IoError, std::string(path), IoError::from_errno(err), {}});
  }
  std::vector<uint8_t> out;
  struct stat st;
  // The reserve is only a hint; reading runs to end-of-file in 8 KiB chunks and returns whatever
  // is there at that time.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  uint8_t buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return tl::unexpected(
          ReadOpenError{Kind::IoError, std::string(path), IoError::from_errno(err), {}});
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

IoResult<void> MmapDirectory::write_atomically(std::string_view path,
                                               std::span<const uint8_t> data) const {
  const auto full = inner_->full(path);
  const auto dir = full.parent_path();
  // The temporary goes in the target's own folder, so the rename below stays on one file system
  // and replaces the target in one step; a path with no file-name part is refused.
  if (dir.empty() || !full.has_filename()) {
    return IoFail(
        IoError::custom(IoErrorKind::InvalidInput,
                        "Path " + debug_quote(full.native()) + " does not have parent directory."));
  }
  std::filesystem::path temp;
  int fd = -1;
  // Up to 65536 names are tried; EEXIST or EADDRINUSE counts as a collision and moves on, while
  // any other open error ends the call.
  for (int attempt = 0; attempt < 65536; ++attempt) {
    // After three collisions the thread's generator is reseeded from the OS source, so the
    // remaining attempts follow a new sequence.
    if (attempt == 3) tl_temp_rng.reseed();
    temp = dir / temp_file_name();
    // The temporary's mode is 0600 masked by the option mode, so 0644 gives 0600 and 0440 gives
    // 0400; the renamed file keeps that mode.
    fd = open_cloexec(temp, O_RDWR | O_CREAT | O_EXCL, 0600 & inner_->options.file_mode);
    if (fd >= 0) break;
    int err = errno;
    if (err == EEXIST || err == EADDRINUSE) continue;
    return IoFail(with_path(IoError::from_errno(err), temp));
  }
  if (fd < 0) {
    return IoFail(with_path(
        IoError::custom(IoErrorKind::AlreadyExists, "too many temporary files exist"), dir));
  }
  auto result = write_all_fd(fd, data);
  // Data is synced before the rename, so the target name only ever points at content already on
  // disk.
  if (result) result = fdatasync_retrying(fd);
  ::close(fd);
  // rename replaces any existing target in one step; this call does not sync the folder entry.
  if (result && ::rename(temp.c_str(), full.c_str()) != 0) {
    result = IoFail(IoError::last_os_error());
  }
  // On any failure the temporary is removed, and the result of that unlink is ignored.
  if (!result) ::unlink(temp.c_str());
  return result;
}

IoResult<void> MmapDirectory::sync_dir() const {
  // Syncing the opened folder makes the entries created, renamed or removed in it durable.
  int fd = open_cloexec(inner_->root, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return IoFail(IoError::last_os_error());
  auto r = fdatasync_retrying(fd);
  ::close(fd);
  return r;
}

tl::expected<DirectoryLock, LockAcquireError> MmapDirectory::take_lock(
    const LockDescriptor& lock) const {
  // The lock file is created if missing and is left in place when the lock is released; flock
  // needs only an open descriptor, so write-only access is enough.
  int fd = open_cloexec(inner_->full(lock.filepath), O_WRONLY | O_CREAT, inner_->options.file_mode);
  if (fd < 0) {
    return tl::unexpected(
        LockAcquireError{LockAcquireError::Kind::IoError, IoError::last_os_error()});
  }
  if (lock.is_blocking) {
    int rc;
    do {
      // flock locks belong to the open file description, so another take_lock in the same process,
      // which opens its own descriptor, waits here as well.
      rc = ::flock(fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      int err = errno;
      ::close(fd);
      return tl::unexpected(
          LockAcquireError{LockAcquireError::Kind::IoError, IoError::from_errno(err)});
    }
  } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    // Any non-blocking failure, not only contention, is reported as LockBusy.
    return tl::unexpected(LockAcquireError{LockAcquireError::Kind::LockBusy, std::nullopt});
  }
  return DirectoryLock(std::make_unique<FlockGuard>(lock.filepath, fd));
}

Result<WatchHandle> MmapDirectory::watch_changes(WatchCallback callback) const {
  // Callbacks are registered on the shared watcher of meta.json.
  return inner_->watcher.watch(std::move(callback));
}

IoResult<std::vector<std::string>> MmapDirectory::remove_atomic_write_temporaries(
    const DirectoryLock& writer_lock) const {
  // Requires a lock to be passed in, which ties the cleanup to a caller that holds the writer
  // lock.
  VANTREL_ASSERT(writer_lock != nullptr,
                 "assertion failed: stale temporaries are removed under the writer lock");
  int fd = open_cloexec(inner_->root, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return IoFail(with_path(IoError::last_os_error(), inner_->root));
  // On success fdopendir takes over fd, so from then on closedir closes it.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const IoError error = IoError::last_os_error();
    ::close(fd);
    return IoFail(with_path(error, inner_->root));
  }
  std::vector<std::string> removed;
  std::optional<IoError> failure;
  for (;;) {
    // errno is cleared first because readdir returns null both at the end and on error; only a
    // non-zero errno marks an error.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0 && !failure) failure = with_path(IoError::last_os_error(), inner_->root);
      break;
    }
    const std::string_view name = entry->d_name;
    if (!is_temp_file_name(name)) continue;
    // A folder or a link of that name is not a temporary this directory made.
    struct stat st;
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    // A file that vanished between listing and unlinking still counts as removed; the first other
    // failure is kept while the scan goes on, so one undeletable file does not stop the rest.
    if (::unlinkat(fd, entry->d_name, 0) == 0 || errno == ENOENT) {
      removed.emplace_back(name);
    } else if (!failure) {
      failure = with_path(IoError::last_os_error(), inner_->root / name);
    }
  }
  ::closedir(dir);  // closes `fd` too
  // Any failure takes precedence, and the names removed so far are then not returned.
  if (failure) return IoFail(std::move(*failure));
  return removed;
}

}  // namespace vantrel
