// The "docstore-compressor-thread" of a store writer: it owns the `StoreCompressor` (and with it
// the file) and takes finished blocks and stack requests from a channel of capacity 3, so that
// the writing thread only serialises documents. Its first error ends it; the writer sees that
// error at its next send or at close. The owner always joins it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "engine/common/io_error.h"
#include "engine/common/thread.h"
#include "engine/store/store_compressor.h"
#include "engine/store/store_reader.h"

namespace vantrel {

// A bounded first-in-first-out channel between one sender and one receiver, where each side
// learns when the other is gone.
template <class T>
class BoundedChannel {
 public:
  explicit BoundedChannel(size_t capacity) : capacity_(capacity) {}

  // Waits while full. False (the value dropped) when the receiver is gone.
  bool send(T value) {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return queue_.size() < capacity_ || receiver_gone_; });
    if (receiver_gone_) return false;
    queue_.push_back(std::move(value));
    not_empty_.notify_one();
    return true;
  }

  // Waits while empty. None once the queue is drained and the sender is gone.
  std::optional<T> recv() {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return !queue_.empty() || sender_gone_; });
    std::optional<T> value;
    if (queue_.empty()) return value;
    value.emplace(std::move(queue_.front()));
    queue_.pop_front();
    not_full_.notify_one();
    return value;
  }

  void close_sender() {
    std::lock_guard lock(mutex_);
    sender_gone_ = true;
    not_empty_.notify_all();
  }

  // Drops whatever is still queued.
  void close_receiver() {
    std::deque<T> dropped;
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    dropped.swap(queue_);
    not_full_.notify_all();
  }

  size_t queued() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

 private:
  const size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<T> queue_;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
};

struct CompressMessage {
  std::vector<uint8_t> block;
  uint32_t num_docs = 0;
};
struct StackMessage {
  StoreReader reader;
};
using StoreCompressorMessage = std::variant<CompressMessage, StackMessage>;

class CompressorThread {
 public:
  static constexpr size_t kChannelCapacity = 3;
  static constexpr const char* kThreadName = "docstore-compressor-thread";

  // Starts the thread; a failure to start it is an I/O error.
  static IoResult<std::unique_ptr<CompressorThread>> start(
      std::unique_ptr<StoreCompressor> compressor);

  // `compressor_channel_send`. When the thread has already ended, joins it and gives its error
  // ("Unidentified error." when it ended without one).
  IoResult<void> send(StoreCompressorMessage message);

  // Disconnects the channel, so that the thread closes the store, and joins it.
  IoResult<void> close();

  // Also disconnects and joins: the thread still finishes the file, nobody reads its result.
  ~CompressorThread();

  size_t queued() const { return channel_.queued(); }

 private:
  CompressorThread() : channel_(kChannelCapacity) {}
  // `compressor_thread_main`: the thread's whole life; its result is what `join` gives.
  IoResult<void> run(StoreCompressor& compressor);
  // `join_compressor_thread`.
  IoResult<void> join();

  BoundedChannel<StoreCompressorMessage> channel_;
  // Declared after the channel, so that it is joined before the channel goes; empty once joined.
  std::optional<JoinHandle<IoResult<void>>> handle_;
};

}  // namespace vantrel
