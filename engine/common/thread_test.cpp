/*
 * Starts threads with `spawn_thread`, joins them and checks what reached the joiner.
 * `look_at_self` runs on the new thread and reports its full name, its kernel name and its stack
 * size. The remaining tests cover returned values, panics and other exceptions, handles that are
 * moved or destroyed without an explicit join, and a stack request the system refuses.
 */
#include "engine/common/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace vantrel {
namespace {

struct Seen {
  std::string full_name;
  std::string kernel_name;
  size_t stack_size = 0;
};

// Runs on the spawned thread itself, so `pthread_self()` names that thread. The kernel name is
// read into a zeroed 64-byte buffer, and the stack size is taken from the attributes of the
// running thread.
Seen look_at_self() {
  Seen s;
  s.full_name = current_thread_name();
  char buf[64] = {};
  pthread_getname_np(pthread_self(), buf, sizeof(buf));
  s.kernel_name = buf;
  pthread_attr_t attr;
  pthread_getattr_np(pthread_self(), &attr);
  pthread_attr_getstacksize(&attr, &s.stack_size);
  pthread_attr_destroy(&attr);
  return s;
}

TEST(Thread, NamesAndStackSize) {
  struct Case {
    std::string name;
    size_t stack;
    std::string kernel;
  };
  // The kernel keeps only the first 15 bytes of a name. For example, "thrd-vantrel-index0" becomes
  // "thrd-vantrel-in", while "segment_updater" fits exactly and stays unchanged.
  const Case cases[] = {
      {"segment_updater", 0, "segment_updater"},  // exactly 15 bytes
      {"thread-vantrel-meta-file-watcher", 16 << 20, "thread-vantrel-"},
      {"folioscan-index", 16 << 20, "folioscan-index"},
      {"thrd-vantrel-index0", 8 << 20, "thrd-vantrel-in"},
      {"tiny", 1, "tiny"},  // raised to the smallest stack the system accepts
      {"", 100'001, ""},
  };
  for (const auto& c : cases) {
    auto handle = spawn_thread(c.name, c.stack, look_at_self);
    ASSERT_TRUE(handle.has_value()) << handle.error().display();
    EXPECT_EQ(handle->name(), c.name);
    auto seen = handle->join();
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->full_name, c.name);
    // For the empty name, only the full name is compared.
    if (!c.name.empty()) {
      EXPECT_EQ(seen->kernel_name, c.kernel);
    }
    // A request is met or rounded up. For 1 MiB and above, the rounding must stay under one extra
    // MiB: 16 << 20 has to land below 17 MiB. Tiny requests such as 1 are raised to the system
    // minimum, so they get no upper bound.
    EXPECT_GE(seen->stack_size, c.stack) << c.name;
    if (c.stack >= (1u << 20)) {
      EXPECT_LT(seen->stack_size, c.stack + (1u << 20)) << c.name;
    }
  }
  // The test's own thread was not started by `spawn_thread`, so its name is empty.
  EXPECT_EQ(current_thread_name(), "");
}

TEST(Thread, ResultsAndFailuresReachTheJoiner) {
  auto value = spawn_thread("worker", 0, [] { return std::string("done"); });
  EXPECT_EQ(*value->join(), "done");

  auto nothing = spawn_thread("worker", 0, [] {});
  EXPECT_TRUE(nothing->join().has_value());

  // The lambda is declared to return int so that T is int, even though its only statement panics.
  auto panicked = spawn_thread("worker", 0, []() -> int { panic("Indexing stopped"); });
  auto failure = panicked->join();
  ASSERT_FALSE(failure.has_value());
  EXPECT_TRUE(failure.error().is_panic());
  EXPECT_EQ(failure.error().message, "Indexing stopped");
  EXPECT_THROW(failure.error().rethrow(), Panic);

  auto thrown = spawn_thread("worker", 0, [] { throw std::runtime_error("disk on fire"); });
  auto f2 = thrown->join();
  ASSERT_FALSE(f2.has_value());
  EXPECT_EQ(f2.error().kind, ThreadFailure::Kind::Exception);
  EXPECT_EQ(f2.error().message, "disk on fire");

  // A thrown value that is not a std::exception has no what(): its message is "unknown exception",
  // yet rethrow still gives back the int.
  auto odd = spawn_thread("worker", 0, [] { throw 42; });
  auto f3 = odd->join();
  ASSERT_FALSE(f3.has_value());
  EXPECT_EQ(f3.error().message, "unknown exception");
  EXPECT_THROW(f3.error().rethrow(), int);
}

// The inner handle is destroyed at the end of the block and waits out the 50 ms sleep, so
// `finished` is true afterwards.
TEST(Thread, OwnerWaitsForItsThread) {
  std::atomic<bool> finished{false};
  {
    auto handle = spawn_thread("slow", 0, [&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      finished = true;
    });
    ASSERT_TRUE(handle.has_value());
    // Moving the handle moves the duty to join.
    auto moved = std::move(*handle);
    EXPECT_FALSE(handle->joinable());
    EXPECT_TRUE(moved.joinable());
  }
  EXPECT_TRUE(finished);

  auto handle = spawn_thread("once", 0, [] { return 1; });
  EXPECT_EQ(*handle->join(), 1);
  EXPECT_FALSE(handle->joinable());
  // After one join, the handle is no longer joinable, and a second join panics.
  EXPECT_THROW(handle->join(), Panic);
}

TEST(Thread, SystemRefusalIsAnError) {
  // No system can map a stack of half the address space.
  auto handle = spawn_thread("huge", SIZE_MAX / 2, [] {});
  ASSERT_FALSE(handle.has_value());
  EXPECT_NE(handle.error().display(), "");
}

}  // namespace
}  // namespace vantrel
