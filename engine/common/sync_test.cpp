#include "engine/common/sync.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vantrel {
namespace {

TEST(PoisonableMutex, GuardsItsDataAcrossThreads) {
  PoisonableMutex<int> counter(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) ++**counter.lock();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(**counter.lock(), 40000);
  EXPECT_FALSE(counter.is_poisoned());
}

TEST(PoisonableMutex, HolderThatUnwindsPoisonsIt) {
  PoisonableMutex<std::vector<int>> m;
  // The holder fails halfway through an update, on another thread, with the engine's panic.
  std::thread worker([&] {
    try {
      auto guard = m.lock();
      (*guard)->push_back(1);
      panic("half done");
    } catch (const Panic&) {
    }
  });
  worker.join();
  EXPECT_TRUE(m.is_poisoned());

  auto r = m.lock();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "poisoned lock: another task failed inside");
  // The data is still reachable for a caller that decides to go on.
  auto guard = std::move(r.error()).into_inner();
  EXPECT_EQ(guard->size(), 1u);
}

TEST(PoisonableMutex, OnlyUnwindingThroughTheGuardPoisons) {
  PoisonableMutex<int> m(0);
  {
    auto guard = m.lock();
    try {
      throw std::runtime_error("handled inside");
    } catch (const std::exception&) {
    }
  }
  EXPECT_FALSE(m.is_poisoned());

  // A guard taken and released inside a destructor that runs during another unwinding is a
  // normal use, not a failure of its holder.
  struct LocksInDestructor {
    PoisonableMutex<int>& m;
    ~LocksInDestructor() { **m.lock() += 1; }
  };
  try {
    LocksInDestructor d{m};
    throw std::runtime_error("unrelated");
  } catch (const std::exception&) {
  }
  EXPECT_FALSE(m.is_poisoned());
  EXPECT_EQ(**m.lock(), 1);

  // A moved guard poisons once, through its new owner only.
  try {
    auto first = m.lock();
    auto moved = std::move(*first);
    throw std::runtime_error("fails");
  } catch (const std::exception&) {
  }
  EXPECT_TRUE(m.is_poisoned());
  m.clear_poison();
  EXPECT_TRUE(m.lock().has_value());
}

TEST(PoisonableMutex, LockOrPanicTreatsPoisonAsABug) {
  PoisonableMutex<> m;
  EXPECT_NO_THROW(m.lock_or_panic("This lock should never be poisoned"));
  try {
    auto guard = m.lock_or_panic("x");
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  try {
    m.lock_or_panic("This lock should never be poisoned");
    FAIL() << "no panic";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "This lock should never be poisoned");
  }
  // The failed lock_or_panic released the lock again.
  std::thread other([&] { EXPECT_FALSE(m.lock().has_value()); });
  other.join();
}

TEST(PoisonableMutex, WaitsOnAConditionVariable) {
  PoisonableMutex<bool> ready(false);
  std::condition_variable cv;
  std::thread producer([&] {
    **ready.lock() = true;
    cv.notify_all();
  });
  auto guard = ready.lock();
  ASSERT_TRUE(guard.has_value());
  cv.wait(guard->native(), [&] { return **guard; });
  EXPECT_TRUE(**guard);
  producer.join();
}

TEST(PoisonableRwLock, ReadersShareWritersPoison) {
  PoisonableRwLock<int> lock(7);
  {
    // Two readers at once: a second thread reads while this one holds a read guard.
    auto r1 = lock.read();
    ASSERT_TRUE(r1.has_value());
    int seen = 0;
    std::thread reader([&] { seen = **lock.read(); });
    reader.join();
    EXPECT_EQ(seen, 7);
  }
  // A reader that unwinds leaves the data as it was: no poison.
  try {
    auto r = lock.read();
    throw std::runtime_error("reader fails");
  } catch (const std::exception&) {
  }
  EXPECT_FALSE(lock.is_poisoned());

  try {
    auto w = lock.write();
    **w = 8;
    throw std::runtime_error("writer fails");
  } catch (const std::exception&) {
  }
  EXPECT_TRUE(lock.is_poisoned());
  auto r = lock.read();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "poisoned lock: another task failed inside");
  EXPECT_EQ(*std::move(r.error()).into_inner(), 8);
  EXPECT_FALSE(lock.write().has_value());
  EXPECT_THROW(lock.write_or_panic("Managed file lock poisoned"), Panic);
  EXPECT_THROW(lock.read_or_panic("Managed file lock poisoned"), Panic);
}

}  // namespace
}  // namespace vantrel
