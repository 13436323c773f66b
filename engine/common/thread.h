// Named threads with a chosen stack size, always joined by their owner. The full name is kept in
// the program (`current_thread_name`); the kernel keeps only its first 15 bytes, which is what
// tools like top show. A failure of the thread's work (a `Panic` of a broken invariant, or any
// other exception) is caught at the thread's top and handed to the joiner instead of ending the
// process; the joiner reports it the way its subsystem requires.
//
//   auto handle = spawn_thread("segment_updater", 0, [&] { return run(); });
//   if (!handle) return handle.error();          // the OS refused to start it
//   auto outcome = handle->join();               // tl::expected<T, ThreadFailure>
#pragma once

#include <pthread.h>

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <type_traits>
#include <utility>

#include "engine/common/io_error.h"
#include "engine/common/panic.h"

namespace vantrel {

// Why a thread's work ended without a result.
struct ThreadFailure {
  enum class Kind { Panic, Exception };
  Kind kind;
  std::string message;  // the panic text or the exception's what()
  std::exception_ptr exception;

  bool is_panic() const { return kind == Kind::Panic; }
  [[noreturn]] void rethrow() const { std::rethrow_exception(exception); }
};

template <class T>
using ThreadResult = tl::expected<T, ThreadFailure>;

// The full name given to the calling thread by `spawn_thread`; empty for other threads.
const std::string& current_thread_name();

namespace thread_detail {

// What runs on the new thread: sets its names, runs the work, catches what escapes.
struct Start {
  std::string name;
  std::function<void()> run;  // stores the outcome in the handle's shared slot
};

// Starts `start` on a thread with the stack size (0 for the system default); returns its id.
IoResult<pthread_t> start_thread(std::unique_ptr<Start> start, size_t stack_size);
void join_thread(pthread_t id);
// Runs `work`, turning an escaping exception into a failure.
std::optional<ThreadFailure> run_catching(const std::function<void()>& work);

}  // namespace thread_detail

template <class T>
class JoinHandle {
 public:
  JoinHandle(JoinHandle&& other) noexcept
      : id_(other.id_),
        joinable_(std::exchange(other.joinable_, false)),
        name_(std::move(other.name_)),
        slot_(std::move(other.slot_)) {}
  JoinHandle& operator=(JoinHandle&& other) noexcept {
    if (this != &other) {
      discard();
      id_ = other.id_;
      joinable_ = std::exchange(other.joinable_, false);
      name_ = std::move(other.name_);
      slot_ = std::move(other.slot_);
    }
    return *this;
  }
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;
  // An owner that goes away waits for its thread; the outcome is dropped.
  ~JoinHandle() { discard(); }

  const std::string& name() const { return name_; }
  bool joinable() const { return joinable_; }

  // Waits for the thread to end and returns what its work returned or why it failed. Joining
  // twice is a bug (panics).
  ThreadResult<T> join();

 private:
  template <class F>
  friend IoResult<JoinHandle<std::invoke_result_t<F>>> spawn_thread(std::string name,
                                                                    size_t stack_size, F work);
  struct Slot {
    std::optional<ThreadResult<T>> outcome;
  };
  JoinHandle(pthread_t id, std::string name, std::shared_ptr<Slot> slot)
      : id_(id), joinable_(true), name_(std::move(name)), slot_(std::move(slot)) {}
  void discard() {
    if (joinable_) {
      thread_detail::join_thread(id_);
      joinable_ = false;
    }
  }

  pthread_t id_{};
  bool joinable_ = false;
  std::string name_;
  std::shared_ptr<Slot> slot_;
};

// Starts `work` on a new thread named `name` with a stack of `stack_size` bytes (rounded up to
// what the system accepts; 0 for its default). Fails only when the system cannot start a thread.
template <class F>
IoResult<JoinHandle<std::invoke_result_t<F>>> spawn_thread(std::string name, size_t stack_size,
                                                           F work) {
  using T = std::invoke_result_t<F>;
  using Slot = typename JoinHandle<T>::Slot;
  auto slot = std::make_shared<Slot>();
  auto start = std::make_unique<thread_detail::Start>();
  start->name = name;
  start->run = [slot, work = std::move(work)]() mutable {
    std::optional<ThreadFailure> failure;
    if constexpr (std::is_void_v<T>) {
      failure = thread_detail::run_catching([&] { work(); });
      if (!failure) slot->outcome.emplace();
    } else {
      std::optional<T> value;
      failure = thread_detail::run_catching([&] { value.emplace(work()); });
      if (!failure) slot->outcome.emplace(std::move(*value));
    }
    if (failure) slot->outcome.emplace(tl::unexpected(std::move(*failure)));
  };
  auto id = thread_detail::start_thread(std::move(start), stack_size);
  if (!id) return tl::unexpected(id.error());
  return JoinHandle<T>(*id, std::move(name), std::move(slot));
}

template <class T>
ThreadResult<T> JoinHandle<T>::join() {
  if (!joinable_) panic("thread joined twice: " + name_);
  thread_detail::join_thread(id_);
  joinable_ = false;
  return std::move(*slot_->outcome);
}

}  // namespace vantrel
