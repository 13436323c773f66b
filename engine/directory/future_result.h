// `FutureResult`: the one-shot result of work done on another thread. Either ready at
// construction, or pending on the receiving end of a one-shot channel whose sending end goes to
// the worker. When the worker lets its sender go without sending (it died or threw), waiting
// gives `VantrelError::SystemError` with the fallback text chosen when the pair was made.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "engine/common/panic.h"
#include "engine/core/result.h"

namespace vantrel {

// Fallback texts in use.
inline constexpr const char* kWatchCallbackFallback = "One of the callback panicked.";
inline constexpr const char* kSegmentUpdaterFallback =
    "A segment_updater future did not succeed. This should never happen.";
inline constexpr const char* kMergeFallback = "Merge operation failed.";

namespace detail {
template <class T>
struct OneShot {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<Result<T>> value;
  bool sender_gone = false;
};
}  // namespace detail

template <class T>
class FutureSender {
 public:
  FutureSender(FutureSender&&) noexcept = default;
  FutureSender& operator=(FutureSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  FutureSender(const FutureSender&) = delete;
  FutureSender& operator=(const FutureSender&) = delete;
  ~FutureSender() { close(); }

  // Sends the result; a sender sends at most once.
  void send(Result<T> result) && {
    VANTREL_ASSERT(state_ != nullptr, "FutureSender used after send");
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    state->value.emplace(std::move(result));
    state->sender_gone = true;
    state->cv.notify_all();
  }

 private:
  template <class U>
  friend class FutureResult;
  explicit FutureSender(std::shared_ptr<detail::OneShot<T>> state) : state_(std::move(state)) {}

  void close() noexcept {
    if (!state_) return;
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    state->sender_gone = true;
    state->cv.notify_all();
  }

  std::shared_ptr<detail::OneShot<T>> state_;
};

template <class T>
class FutureResult {
 public:
  static FutureResult ready(Result<T> result) {
    FutureResult f;
    f.ready_.emplace(std::move(result));
    return f;
  }

  // A pending result and the sender that completes it.
  static std::pair<FutureSender<T>, FutureResult> pending(std::string fallback) {
    auto state = std::make_shared<detail::OneShot<T>>();
    FutureResult f;
    f.state_ = state;
    f.fallback_ = std::move(fallback);
    return {FutureSender<T>(std::move(state)), std::move(f)};
  }

  // Blocks until the result is known (`wait_future_result`).
  Result<T> wait() && {
    if (ready_) return std::move(*ready_);
    VANTREL_ASSERT(state_ != nullptr, "FutureResult waited twice");
    auto state = std::move(state_);
    std::unique_lock lock(state->mutex);
    state->cv.wait(lock, [&] { return state->sender_gone; });
    if (state->value) return std::move(*state->value);
    return Error(VantrelError::system_error(fallback_));
  }

 private:
  FutureResult() = default;
  std::optional<Result<T>> ready_;
  std::shared_ptr<detail::OneShot<T>> state_;
  std::string fallback_;
};

template <class T>
Result<T> wait_future_result(FutureResult<T> future) {
  return std::move(future).wait();
}

}  // namespace vantrel
