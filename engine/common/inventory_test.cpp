/*
 * Tests Inventory. An object stays counted and listed while any shared_ptr to it lives, and a
 * copied handle shares the same list. Released entries do not pile up, and a tracked object may
 * outlive every handle. A waiter wakes when the last object is released on another thread, and an
 * object's destructor may call back into its own inventory.
 */
#include "engine/common/inventory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace vantrel {
namespace {

struct Generation {
  explicit Generation(int i) : id(i) {}
  int id;
};

// The ids of the live generations, in the order they were tracked.
std::vector<int> ids(const Inventory<Generation>& inventory) {
  std::vector<int> out;
  for (const auto& g : inventory.list()) out.push_back(g->id);
  return out;
}

TEST(Inventory, ListsAndCountsObjectsUntilTheirLastHolderLetsGo) {
  Inventory<Generation> inventory;
  auto a = inventory.track(0);
  auto b = inventory.track(1);
  auto c = inventory.track(2);
  auto b_copy = b;
  EXPECT_EQ(inventory.count(), 3u);
  EXPECT_EQ(ids(inventory), (std::vector<int>{0, 1, 2}));

  b.reset();
  EXPECT_EQ(inventory.count(), 3u);  // a copy still holds it
  b_copy.reset();
  a.reset();
  // a and both holders of b are gone; only c is still counted.
  EXPECT_EQ(inventory.count(), 1u);
  EXPECT_EQ(ids(inventory), (std::vector<int>{2}));

  // A copy of the handle is the same inventory; listing holds the objects.
  Inventory<Generation> shared = inventory;
  // The listed references keep c alive after its own handle is reset below.
  auto listed = shared.list();
  c.reset();
  EXPECT_EQ(inventory.count(), 1u);
  listed.clear();
  EXPECT_EQ(inventory.count(), 0u);
  EXPECT_TRUE(inventory.list().empty());
}

TEST(Inventory, ManyReleasedObjectsDoNotPileUpAndObjectsMayOutliveEveryHandle) {
  std::shared_ptr<Generation> survivor;
  {
    Inventory<Generation> inventory;
    // Each returned pointer is a temporary, so each object is released at once; with none live,
    // track purges the expired entries whenever eight or more are waiting.
    for (int i = 0; i < 10'000; ++i) inventory.track(i);  // each released at once
    survivor = inventory.track(-1);
    EXPECT_EQ(ids(inventory), (std::vector<int>{-1}));
  }
  EXPECT_EQ(survivor->id, -1);
  survivor.reset();  // counts itself out of a list no handle reaches any more
}

TEST(Inventory, WaitersWakeWhenTheLastObjectIsReleasedOnAnotherThread) {
  Inventory<Generation> inventory;
  inventory.wait_until_empty();  // empty: returns at once
  std::vector<std::shared_ptr<Generation>> held;
  for (int i = 0; i < 8; ++i) held.push_back(inventory.track(i));
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    inventory.wait_until_empty();
    woke = true;
  });
  std::vector<std::thread> releasers;
  for (auto& object : held) {
    // Each releaser owns one object and drops it after a short pause, so the last release happens
    // on one of these threads while the waiter is blocked.
    releasers.emplace_back([object = std::move(object)]() mutable {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      object.reset();
    });
  }
  for (auto& t : releasers) t.join();
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(inventory.count(), 0u);
}

TEST(Inventory, AnObjectsDestructorMayUseItsInventory) {
  struct Tracker {
    Inventory<Tracker>* inventory;
    size_t seen = 0;
    ~Tracker() {
      // Both calls take the inventory's mutex, so this only returns because Release deletes the
      // object before it locks.
      if (inventory) seen = inventory->list().size() + inventory->count();
    }
  };
  Inventory<Tracker> inventory;
  auto t = inventory.track(Tracker{&inventory});
  t.reset();  // would deadlock if the destructor ran under the inventory's lock
  EXPECT_EQ(inventory.count(), 0u);
}

}  // namespace
}  // namespace vantrel
