// Change notification for the index meta file. A directory keeps weak references to subscribed
// callbacks in a `WatchRouter`; the `WatchHandle` returned to the subscriber holds the only strong
// reference, so dropping it ends the subscription. `FileWatcher` polls one file (the meta file)
// every 500 ms on its own thread and, when the CRC-32 of its lines changes, runs every live
// callback on a "watch-callbacks" thread and waits for them. Both threads are owned and joined.
//
// Rule for callbacks: releasing the last handle of a directory stops its watcher and joins it,
// and the watcher first waits for the callbacks it is running. A callback must therefore never
// take a lock that any thread may hold while it releases a directory handle (or anything holding
// one, such as an index or a reader): that release would wait for the callback, and the callback
// for the lock. Index readers reload under the meta lock file and their own internal locks only.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "engine/directory/future_result.h"

namespace vantrel {

// A shared, thread-safe function without arguments.
using WatchCallback = std::function<void()>;

class WatchHandle {
 public:
  WatchHandle() = default;
  explicit WatchHandle(std::shared_ptr<WatchCallback> record) : record_(std::move(record)) {}
  bool is_subscribed() const { return record_ != nullptr; }

 private:
  std::shared_ptr<WatchCallback> record_;
};

class WatchRouter {
 public:
  // Subscribes the callback until the returned handle is dropped.
  WatchHandle subscribe(WatchCallback callback);
  // Calls every live callback, in list order, on a "watch-callbacks" thread and completes the
  // result when they returned. A callback that throws ends the broadcast: the result is then
  // `SystemError` "One of the callback panicked.". Dead entries are pruned first.
  // `callbacks_thread` receives the thread, which the caller must join after waiting.
  FutureResult<void> broadcast(std::optional<std::thread>& callbacks_thread,
                               const void* owner = nullptr);

 private:
  std::shared_mutex mutex_;
  std::vector<std::weak_ptr<WatchCallback>> callbacks_;
};

// The CRC-32 of the concatenated line contents of a file (line feed and one carriage return
// before it excluded), or nothing when the file cannot be opened, read, or holds a line that is
// not valid UTF-8.
std::optional<uint32_t> meta_file_checksum(const std::filesystem::path& path);

class FileWatcher {
 public:
  explicit FileWatcher(std::filesystem::path path);
  // Stops the watcher and joins its thread (see `stop`).
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  // Subscribes the callback; the first subscription starts the polling thread.
  WatchHandle watch(WatchCallback callback);

 private:
  struct Shared {
    std::filesystem::path path;
    WatchRouter router;
    // 0 not started, 1 running, 2 stopped.
    std::atomic<unsigned> state{0};
    std::mutex sleep_mutex;
    std::condition_variable sleep_cv;
  };
  static void run(const std::shared_ptr<Shared>& shared);
  void stop();

  std::shared_ptr<Shared> shared_;
  std::mutex start_mutex_;
  std::thread thread_;
};

}  // namespace vantrel
