#include "engine/directory/watch.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>

#include "engine/common/panic.h"
#include "engine/common/utf8.h"

namespace vantrel {
namespace {

// The owner whose callbacks the current thread is running, so that a watcher released from
// inside one of its own callbacks does not wait for itself.
thread_local const void* tl_running_callbacks_of = nullptr;

void name_current_thread(const char* name) {
  std::string n(name);
  if (n.size() > 15) n.resize(15);  // Linux keeps 15 bytes
  pthread_setname_np(pthread_self(), n.c_str());
}

}  // namespace

WatchHandle WatchRouter::subscribe(WatchCallback callback) {
  auto record = std::make_shared<WatchCallback>(std::move(callback));
  std::unique_lock lock(mutex_);
  callbacks_.push_back(record);
  return WatchHandle(std::move(record));
}

FutureResult<void> WatchRouter::broadcast(std::optional<std::thread>& callbacks_thread,
                                          const void* owner) {
  std::vector<std::shared_ptr<WatchCallback>> live;
  {
    std::unique_lock lock(mutex_);
    for (size_t i = 0; i < callbacks_.size();) {
      if (auto cb = callbacks_[i].lock()) {
        live.push_back(std::move(cb));
        ++i;
      } else {
        callbacks_[i] = std::move(callbacks_.back());
        callbacks_.pop_back();
      }
    }
  }
  auto [sender, future] = FutureResult<void>::pending(kWatchCallbackFallback);
  if (live.empty()) {
    std::move(sender).send({});
    return std::move(future);
  }
  try {
    callbacks_thread.emplace([live = std::move(live), sender = std::move(sender), owner]() mutable {
      name_current_thread("watch-callbacks");
      tl_running_callbacks_of = owner;
      try {
        for (auto& cb : live) {
          (*cb)();
          cb.reset();
        }
        live.clear();
      } catch (...) {
        // A throwing callback ends this broadcast; the dropped sender reports it.
        live.clear();
        return;
      }
      std::move(sender).send({});
    });
  } catch (const std::system_error&) {
    // The thread could not start: the sender went with the lambda, unsent.
  }
  return std::move(future);
}

std::optional<uint32_t> meta_file_checksum(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string content;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);

  uLong crc = crc32(0L, Z_NULL, 0);
  std::string_view rest(content);
  while (!rest.empty()) {
    size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (!utf8::is_valid(line)) return std::nullopt;
    crc = crc32(crc, reinterpret_cast<const Bytef*>(line.data()), static_cast<uInt>(line.size()));
  }
  return static_cast<uint32_t>(crc);
}

FileWatcher::FileWatcher(std::filesystem::path path) : shared_(std::make_shared<Shared>()) {
  shared_->path = std::move(path);
}

FileWatcher::~FileWatcher() { stop(); }

WatchHandle FileWatcher::watch(WatchCallback callback) {
  WatchHandle handle = shared_->router.subscribe(std::move(callback));
  unsigned expected = 0;
  if (shared_->state.compare_exchange_strong(expected, 1)) {
    std::lock_guard lock(start_mutex_);
    try {
      thread_ = std::thread([shared = shared_] { run(shared); });
    } catch (const std::system_error&) {
      panic("Failed to spawn meta file watcher thread");
    }
  }
  return handle;
}

void FileWatcher::run(const std::shared_ptr<Shared>& shared) {
  name_current_thread("thread-vantrel-meta-file-watcher");
  std::optional<uint32_t> remembered;
  while (shared->state.load() == 1) {
    auto checksum = meta_file_checksum(shared->path);
    if (checksum && checksum != remembered) {
      std::optional<std::thread> callbacks_thread;
      auto result = shared->router.broadcast(callbacks_thread, shared.get());
      (void)std::move(result).wait();  // a failed broadcast only skips to the next change
      if (callbacks_thread) callbacks_thread->join();
      remembered = checksum;
    }
    std::unique_lock lock(shared->sleep_mutex);
    shared->sleep_cv.wait_for(lock, std::chrono::milliseconds(500),
                              [&] { return shared->state.load() != 1; });
  }
}

void FileWatcher::stop() {
  shared_->state.store(2);
  {
    std::lock_guard lock(shared_->sleep_mutex);
    shared_->sleep_cv.notify_all();
  }
  std::lock_guard lock(start_mutex_);
  if (!thread_.joinable()) return;
  if (tl_running_callbacks_of == shared_.get() || thread_.get_id() == std::this_thread::get_id()) {
    // Released from inside one of our own callbacks: the watcher waits for this very thread, so
    // it cannot be joined here. It holds its own state and ends right after the broadcast.
    thread_.detach();
  } else {
    thread_.join();
  }
}

}  // namespace vantrel
