#include "engine/common/thread_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/common/panic.h"

namespace vantrel {
namespace {

TEST(ThreadPool, ThreadsCarryTheirNamesAndIndexes) {
  auto pool = ThreadPool::create("merge_thread_{}", 4);
  ASSERT_TRUE(pool.has_value()) << pool.error().display();
  EXPECT_EQ((*pool)->num_threads(), 4u);
  // Four jobs that wait for each other can only finish if each runs on its own thread.
  std::mutex mutex;
  std::set<std::string> names;
  std::atomic<int> arrived{0};
  for (int i = 0; i < 4; ++i) {
    (*pool)->submit([&] {
      {
        std::lock_guard lock(mutex);
        names.insert(current_thread_name());
      }
      ++arrived;
      while (arrived < 4) std::this_thread::yield();
    });
  }
  pool->reset();  // runs what was queued, then joins
  EXPECT_EQ(names, (std::set<std::string>{"merge_thread_0", "merge_thread_1", "merge_thread_2",
                                          "merge_thread_3"}));

  auto single = ThreadPool::create("segment_updater", 1);
  ASSERT_TRUE(single.has_value());
  std::promise<std::string> name;
  (*single)->submit([&] { name.set_value(current_thread_name()); });
  EXPECT_EQ(name.get_future().get(), "segment_updater");
}

TEST(ThreadPool, JobsRunInSubmissionOrder) {
  // With three threads, two held by jobs waiting on a gate, the third alone takes the rest: it
  // must take them in the order they were queued.
  for (size_t threads : {1, 3}) {
    std::vector<int> ran;
    std::mutex mutex;
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    {
      auto pool = ThreadPool::create("pool_{}", threads);
      ASSERT_TRUE(pool.has_value());
      for (size_t held = 0; held + 1 < threads; ++held) {
        (*pool)->submit([opened] { opened.wait(); });
      }
      for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE((*pool)->submit([&, i] {
          std::lock_guard lock(mutex);
          ran.push_back(i);
          if (i == 199) gate.set_value();
        }));
      }
    }
    ASSERT_EQ(ran.size(), 200u) << threads;
    for (int i = 0; i < 200; ++i) EXPECT_EQ(ran[i], i) << threads;
  }
}

TEST(ThreadPool, AFailingJobEndsOnlyItselfAndItsCapturesAreReleasedOnThePoolThread) {
  auto pool = ThreadPool::create("worker_{}", 1);
  ASSERT_TRUE(pool.has_value());
  (*pool)->submit([] { panic("broken invariant"); });
  (*pool)->submit([] { throw std::runtime_error("disk on fire"); });
  struct NotesThread {
    explicit NotesThread(std::promise<std::string>* p) : released(p) {}
    ~NotesThread() { released->set_value(current_thread_name()); }
    std::promise<std::string>* released;
  };
  std::promise<std::string> released;
  // The job holds the only reference: had the test kept one to drop after submitting, a worker
  // quick enough would leave the last release to the test's thread.
  auto capture = std::make_shared<NotesThread>(&released);
  (*pool)->submit([capture = std::move(capture)] {});
  EXPECT_EQ(released.get_future().get(), "worker_0");
  std::promise<int> after;
  (*pool)->submit([&] { after.set_value(42); });
  EXPECT_EQ(after.get_future().get(), 42);
}

TEST(ThreadPool, DestructionWaitsForQueuedJobsAndJoinsEveryThread) {
  std::atomic<int> done{0};
  auto pool = ThreadPool::create("slow_{}", 2);
  ASSERT_TRUE(pool.has_value());
  for (int i = 0; i < 6; ++i) {
    (*pool)->submit([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ++done;
    });
  }
  EXPECT_FALSE((*pool)->on_pool_thread());
  pool->reset();
  EXPECT_EQ(done, 6);
}

}  // namespace
}  // namespace vantrel
