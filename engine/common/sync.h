// Locks that remember a holder that failed. A guard destroyed while an exception unwinds through
// it (a panic or any other failure of the holder's work) marks its lock poisoned: the data it
// guards may be half-updated. Every later locker still gets the lock, but learns it is poisoned
// and decides: the application answers "poisoned lock: another task failed inside", engine
// internals treat it as a broken invariant (`lock_or_panic`).
//
//   PoisonableMutex<std::vector<std::string>> folders;
//   auto guard = folders.lock();
//   if (!guard) return guard.error().display();
//   (*guard)->push_back(path);
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <variant>

#include "engine/common/panic.h"

namespace vantrel {

// The error of locking a poisoned lock. It still carries the guard, so a caller that can repair
// or ignore the data takes it with `into_inner`.
template <class Guard>
class PoisonError {
 public:
  explicit PoisonError(Guard guard) : guard_(std::move(guard)) {}
  PoisonError(PoisonError&&) noexcept = default;
  PoisonError& operator=(PoisonError&&) noexcept = default;

  static constexpr std::string_view kText = "poisoned lock: another task failed inside";
  std::string display() const { return std::string(kText); }
  Guard into_inner() && { return std::move(guard_); }

 private:
  Guard guard_;
};

namespace sync_detail {

// Marks `poisoned` when destroyed during an unwinding that started after it was made.
class PoisonOnUnwind {
 public:
  explicit PoisonOnUnwind(std::atomic<bool>* poisoned)
      : poisoned_(poisoned), exceptions_(std::uncaught_exceptions()) {}
  PoisonOnUnwind(PoisonOnUnwind&& other) noexcept
      : poisoned_(std::exchange(other.poisoned_, nullptr)), exceptions_(other.exceptions_) {}
  PoisonOnUnwind& operator=(PoisonOnUnwind&&) = delete;
  ~PoisonOnUnwind() { mark(); }

 private:
  void mark() {
    if (poisoned_ != nullptr && std::uncaught_exceptions() > exceptions_) {
      poisoned_->store(true, std::memory_order_release);
    }
  }
  std::atomic<bool>* poisoned_;
  int exceptions_;
};

}  // namespace sync_detail

template <class T = std::monostate>
class PoisonableMutex {
 public:
  // Holds the lock; destroyed during unwinding it poisons the lock. Movable, not copyable.
  class Guard {
   public:
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    T& operator*() const { return *data_; }
    T* operator->() const { return data_; }
    // The underlying lock, for waiting on a std::condition_variable.
    std::unique_lock<std::mutex>& native() { return lock_; }

   private:
    friend class PoisonableMutex;
    Guard(PoisonableMutex& m) : lock_(m.mutex_), poison_(&m.poisoned_), data_(&m.data_) {}
    // Declared in this order so that the poison mark is set before the lock is released.
    std::unique_lock<std::mutex> lock_;
    sync_detail::PoisonOnUnwind poison_;
    T* data_;
  };
  using LockResult = tl::expected<Guard, PoisonError<Guard>>;

  PoisonableMutex() = default;
  explicit PoisonableMutex(T data) : data_(std::move(data)) {}
  PoisonableMutex(const PoisonableMutex&) = delete;
  PoisonableMutex& operator=(const PoisonableMutex&) = delete;

  // Blocks until the lock is free. Fails (with the guard inside) when the lock is poisoned.
  LockResult lock() { return checked(Guard(*this)); }

  // Like `lock`, but a poisoned lock is a broken invariant: panics with `text`.
  Guard lock_or_panic(std::string_view text) {
    auto r = lock();
    if (!r) panic(std::string(text));
    return std::move(*r);
  }

  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  void clear_poison() { poisoned_.store(false, std::memory_order_release); }

 private:
  LockResult checked(Guard guard) {
    if (is_poisoned()) return tl::unexpected(PoisonError<Guard>(std::move(guard)));
    return guard;
  }

  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T data_{};
};

// A reader-writer lock with the same poisoning: only a writer that unwinds poisons it (readers
// cannot have left the data half-updated); readers and writers both learn of the poison.
template <class T = std::monostate>
class PoisonableRwLock {
 public:
  class ReadGuard {
   public:
    ReadGuard(ReadGuard&&) noexcept = default;
    ReadGuard& operator=(ReadGuard&&) = delete;
    const T& operator*() const { return *data_; }
    const T* operator->() const { return data_; }

   private:
    friend class PoisonableRwLock;
    ReadGuard(PoisonableRwLock& l) : lock_(l.mutex_), data_(&l.data_) {}
    std::shared_lock<std::shared_mutex> lock_;
    const T* data_;
  };
  class WriteGuard {
   public:
    WriteGuard(WriteGuard&&) noexcept = default;
    WriteGuard& operator=(WriteGuard&&) = delete;
    T& operator*() const { return *data_; }
    T* operator->() const { return data_; }

   private:
    friend class PoisonableRwLock;
    WriteGuard(PoisonableRwLock& l) : lock_(l.mutex_), poison_(&l.poisoned_), data_(&l.data_) {}
    std::unique_lock<std::shared_mutex> lock_;
    sync_detail::PoisonOnUnwind poison_;
    T* data_;
  };
  using ReadResult = tl::expected<ReadGuard, PoisonError<ReadGuard>>;
  using WriteResult = tl::expected<WriteGuard, PoisonError<WriteGuard>>;

  PoisonableRwLock() = default;
  explicit PoisonableRwLock(T data) : data_(std::move(data)) {}
  PoisonableRwLock(const PoisonableRwLock&) = delete;
  PoisonableRwLock& operator=(const PoisonableRwLock&) = delete;

  ReadResult read() {
    ReadGuard guard(*this);
    if (is_poisoned()) return tl::unexpected(PoisonError<ReadGuard>(std::move(guard)));
    return guard;
  }
  WriteResult write() {
    WriteGuard guard(*this);
    if (is_poisoned()) return tl::unexpected(PoisonError<WriteGuard>(std::move(guard)));
    return guard;
  }
  ReadGuard read_or_panic(std::string_view text) {
    auto r = read();
    if (!r) panic(std::string(text));
    return std::move(*r);
  }
  WriteGuard write_or_panic(std::string_view text) {
    auto r = write();
    if (!r) panic(std::string(text));
    return std::move(*r);
  }

  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  void clear_poison() { poisoned_.store(false, std::memory_order_release); }

 private:
  std::shared_mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T data_{};
};

}  // namespace vantrel
