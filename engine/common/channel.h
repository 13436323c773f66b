// A bounded first-in-first-out channel with any number of senders and receivers. Each side is
// counted: sending fails (the value is dropped) once every receiver is gone, receiving ends once
// every sender is gone and the queue is drained, and a full queue blocks senders. The index
// writer's operation channel feeds its indexing workers through it, and a store writer feeds its
// compressor thread.
//
// Two ways to hold it:
//   - `bounded_channel<T>(capacity)` gives a `Sender<T>` and a `Receiver<T>`: each copy attaches
//     one more side of its kind and detaches it when destroyed (or `release`d).
//   - A `BoundedChannel<T>` owned in place starts with one sender and one receiver attached; its
//     owner attaches and detaches sides by hand (`add_sender`, `close_sender`, ...).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vantrel {

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(size_t capacity);

template <class T>
class BoundedChannel {
 public:
  // A capacity of 0 is taken as 1: a send always has room for its own value once drained.
  explicit BoundedChannel(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  BoundedChannel(const BoundedChannel&) = delete;
  BoundedChannel& operator=(const BoundedChannel&) = delete;

  // Waits while full. False (the value dropped) when no receiver is left.
  bool send(T value) {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return queue_.size() < capacity_ || receivers_ == 0; });
    if (receivers_ == 0) return false;
    queue_.push_back(std::move(value));
    not_empty_.notify_one();
    return true;
  }

  // Waits while empty. None once the queue is drained and no sender is left.
  std::optional<T> recv() {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return !queue_.empty() || senders_ == 0; });
    std::optional<T> value;
    if (queue_.empty()) return value;
    value.emplace(std::move(queue_.front()));
    queue_.pop_front();
    not_full_.notify_one();
    return value;
  }

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }
  // Detaches one sender; after the last one, receivers drain the queue and then end. Detaching
  // more senders than were attached is harmless, so an owner may close twice on its way out.
  void close_sender() {
    std::lock_guard lock(mutex_);
    if (senders_ > 0 && --senders_ == 0) not_empty_.notify_all();
  }

  void add_receiver() {
    std::lock_guard lock(mutex_);
    ++receivers_;
  }
  // Detaches one receiver; the last one drops whatever is still queued and wakes every sender.
  void close_receiver() {
    std::deque<T> dropped;  // released after the lock, as its values may be heavy
    std::lock_guard lock(mutex_);
    if (receivers_ == 0 || --receivers_ > 0) return;
    dropped.swap(queue_);
    not_full_.notify_all();
  }

  size_t queued() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }
  size_t capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<T> queue_;
  size_t senders_ = 1;
  size_t receivers_ = 1;
};

// A sending side; every copy counts as one sender until it is destroyed.
template <class T>
class Sender {
 public:
  Sender(const Sender& other) : channel_(other.channel_) {
    if (channel_) channel_->add_sender();
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(channel_, other.channel_);
    return *this;
  }
  ~Sender() { release(); }

  // False (the value dropped) when no receiver is left or this side was released.
  bool send(T value) const { return channel_ && channel_->send(std::move(value)); }
  // Detaches this side now instead of at destruction.
  void release() {
    if (channel_) std::exchange(channel_, nullptr)->close_sender();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> bounded_channel(size_t capacity);
  // Takes over the side the new channel starts with.
  explicit Sender(std::shared_ptr<BoundedChannel<T>> channel) : channel_(std::move(channel)) {}

  std::shared_ptr<BoundedChannel<T>> channel_;
};

// A receiving side; every copy counts as one receiver until it is destroyed.
template <class T>
class Receiver {
 public:
  Receiver(const Receiver& other) : channel_(other.channel_) {
    if (channel_) channel_->add_receiver();
  }
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver other) noexcept {
    std::swap(channel_, other.channel_);
    return *this;
  }
  ~Receiver() { release(); }

  // None once the channel is closed and drained, or when this side was released.
  std::optional<T> recv() const {
    if (!channel_) return std::nullopt;
    return channel_->recv();
  }
  void release() {
    if (channel_) std::exchange(channel_, nullptr)->close_receiver();
  }
  size_t queued() const { return channel_ ? channel_->queued() : 0; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> bounded_channel(size_t capacity);
  // Takes over the side the new channel starts with.
  explicit Receiver(std::shared_ptr<BoundedChannel<T>> channel) : channel_(std::move(channel)) {}

  std::shared_ptr<BoundedChannel<T>> channel_;
};

// A new channel holding at most `capacity` values, with its first sender and receiver.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(size_t capacity) {
  auto channel = std::make_shared<BoundedChannel<T>>(capacity);
  return {Sender<T>(channel), Receiver<T>(channel)};
}

}  // namespace vantrel
