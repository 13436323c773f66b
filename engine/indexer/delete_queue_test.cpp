#include "engine/indexer/delete_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace vantrel {
namespace {

// A weight that only counts how many of its kind are alive, so tests can see operations freed.
class CountedWeight final : public Weight {
 public:
  explicit CountedWeight(std::atomic<int>* alive) : alive_(alive) { ++*alive_; }
  ~CountedWeight() override { --*alive_; }
  Result<std::unique_ptr<Scorer>> scorer(const SegmentReader&, Score) const override {
    return std::unique_ptr<Scorer>();
  }
  Result<Explanation> explain(const SegmentReader&, DocId) const override {
    return Explanation("counted", 0.0f);
  }

 private:
  std::atomic<int>* alive_;
};

class DeleteQueueTest : public ::testing::Test {
 protected:
  DeleteOperation op(Opstamp opstamp) {
    return DeleteOperation{opstamp, std::make_unique<CountedWeight>(&alive_)};
  }
  // Opstamps from the cursor's position to the end of the queue; the cursor ends there.
  static std::vector<Opstamp> drain(DeleteCursor& cursor) {
    std::vector<Opstamp> seen;
    for (; const DeleteOperation* o = cursor.current(); cursor.advance())
      seen.push_back(o->opstamp);
    return seen;
  }

  std::atomic<int> alive_{0};
};

TEST_F(DeleteQueueTest, ACursorOnANewQueueSeesNothingUntilAPush) {
  DeleteQueue queue;
  DeleteCursor cursor = queue.open_delete_cursor();
  EXPECT_FALSE(cursor.peek());
  EXPECT_EQ(cursor.current(), nullptr);
  EXPECT_FALSE(cursor.advance());
  queue.push(op(5));
  ASSERT_TRUE(cursor.peek());
  ASSERT_NE(cursor.current(), nullptr);
  EXPECT_EQ(cursor.current()->opstamp, 5u);
  EXPECT_TRUE(cursor.advance());
  EXPECT_FALSE(cursor.peek());
}

TEST_F(DeleteQueueTest, CursorsSeeOperationsInPushOrderAcrossBlocks) {
  DeleteQueue queue;
  DeleteCursor slow = queue.open_delete_cursor();
  DeleteCursor fast = queue.open_delete_cursor();
  queue.push(op(1));
  queue.push(op(2));
  EXPECT_EQ(drain(fast), (std::vector<Opstamp>{1, 2}));  // publishes the block {1, 2}
  queue.push(op(3));
  EXPECT_EQ(drain(fast), (std::vector<Opstamp>{3}));
  queue.push(op(4));
  queue.push(op(5));
  EXPECT_EQ(drain(slow), (std::vector<Opstamp>{1, 2, 3, 4, 5}));
  EXPECT_EQ(drain(fast), (std::vector<Opstamp>{4, 5}));  // published by the slow one
}

TEST_F(DeleteQueueTest, TwoCursorsOpenedAtDifferentTimesShareOnePublication) {
  DeleteQueue queue;
  DeleteCursor first = queue.open_delete_cursor();
  queue.push(op(1));
  DeleteCursor second = queue.open_delete_cursor();  // before the pending operation
  ASSERT_NE(first.current(), nullptr);
  ASSERT_NE(second.current(), nullptr);
  EXPECT_EQ(first.current(), second.current());  // the very same operation in the same block
  EXPECT_EQ(alive_, 1);
  // A cursor opened now stands after everything published.
  DeleteCursor third = queue.open_delete_cursor();
  EXPECT_FALSE(third.peek());
  queue.push(op(2));
  EXPECT_EQ(drain(third), (std::vector<Opstamp>{2}));
  EXPECT_EQ(drain(first), (std::vector<Opstamp>{1, 2}));
}

TEST_F(DeleteQueueTest, SkipToStopsAtTheFirstOperationAtOrAfterTheTarget) {
  DeleteQueue queue;
  DeleteCursor start = queue.open_delete_cursor();
  for (Opstamp s : {2, 4, 6}) queue.push(op(s));
  struct Case {
    Opstamp target;
    std::vector<Opstamp> rest;
  };
  const Case cases[] = {{0, {2, 4, 6}}, {2, {2, 4, 6}}, {3, {4, 6}}, {6, {6}}, {7, {}}, {100, {}}};
  for (const auto& c : cases) {
    DeleteCursor cursor = start;
    cursor.skip_to(c.target);
    EXPECT_EQ(drain(cursor), c.rest) << "target " << c.target;
  }
  // Past everything, a later push becomes current.
  DeleteCursor cursor = start;
  cursor.skip_to(100);
  EXPECT_EQ(cursor.current(), nullptr);
  queue.push(op(8));
  ASSERT_NE(cursor.current(), nullptr);
  EXPECT_EQ(cursor.current()->opstamp, 8u);
}

TEST_F(DeleteQueueTest, ACopyMovesOnItsOwn) {
  DeleteQueue queue;
  DeleteCursor cursor = queue.open_delete_cursor();
  queue.push(op(1));
  queue.push(op(2));
  ASSERT_TRUE(cursor.peek());
  DeleteCursor copy = cursor;
  EXPECT_TRUE(copy.advance());
  EXPECT_EQ(copy.current()->opstamp, 2u);
  EXPECT_EQ(cursor.current()->opstamp, 1u);
}

TEST_F(DeleteQueueTest, BlocksAndTheirWeightsGoWhenTheLastCursorHasPassedThem) {
  DeleteQueue queue;
  DeleteCursor a = queue.open_delete_cursor();
  DeleteCursor b = queue.open_delete_cursor();
  queue.push(op(1));
  queue.push(op(2));
  ASSERT_TRUE(a.peek());  // publishes {1, 2}
  queue.push(op(3));
  EXPECT_EQ(alive_, 3);
  EXPECT_EQ(drain(a), (std::vector<Opstamp>{1, 2, 3}));  // publishes {3}
  EXPECT_EQ(alive_, 3);                                  // b still stands before {1, 2}
  b.skip_to(3);
  EXPECT_EQ(alive_, 1);  // {1, 2} left behind by both
  EXPECT_EQ(b.current()->opstamp, 3u);
  // The queue itself keeps no block: with every cursor gone, so is every operation.
  { DeleteCursor gone = std::move(a); }
  { DeleteCursor gone = std::move(b); }
  EXPECT_EQ(alive_, 0);
  // Pending operations belong to the queue until published.
  queue.push(op(4));
  EXPECT_EQ(alive_, 1);
  {
    DeleteCursor fresh = queue.open_delete_cursor();  // a new empty block: nothing published lives
    EXPECT_EQ(drain(fresh), (std::vector<Opstamp>{4}));
  }
  EXPECT_EQ(alive_, 0);
}

TEST_F(DeleteQueueTest, PendingOperationsGoWithTheQueue) {
  {
    DeleteQueue queue;
    queue.push(op(1));
    queue.push(op(2));
    EXPECT_EQ(alive_, 2);
  }
  EXPECT_EQ(alive_, 0);
}

TEST_F(DeleteQueueTest, ACursorFarBehindReleasesAMillionBlocksWithoutDeepRecursion) {
  constexpr int kBlocks = 1'000'000;
  DeleteQueue queue;
  DeleteCursor behind = queue.open_delete_cursor();
  {
    DeleteCursor ahead = queue.open_delete_cursor();
    for (int i = 1; i <= kBlocks; ++i) {
      queue.push(op(i));
      ASSERT_TRUE(ahead.advance());  // one block per operation
    }
  }
  EXPECT_EQ(alive_, kBlocks);
  // `behind` is the only holder of the whole chain; letting it go frees every block.
  { DeleteCursor gone = std::move(behind); }
  EXPECT_EQ(alive_, 0);
}

TEST_F(DeleteQueueTest, ConcurrentCursorsEachSeeEveryOperationOnceInOrder) {
  constexpr int kOps = 20'000, kReaders = 4;
  DeleteQueue queue;
  std::vector<DeleteCursor> cursors;
  for (int r = 0; r < kReaders; ++r) cursors.push_back(queue.open_delete_cursor());
  std::atomic<bool> pushed_all{false};
  std::vector<std::thread> readers;
  std::vector<std::vector<Opstamp>> seen(kReaders);
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      DeleteCursor& cursor = cursors[r];
      for (;;) {
        bool done = pushed_all.load();
        while (const DeleteOperation* o = cursor.current()) {
          seen[r].push_back(o->opstamp);
          cursor.advance();
        }
        if (done) break;
        std::this_thread::yield();
      }
    });
  }
  for (int i = 1; i <= kOps; ++i) queue.push(op(i));
  pushed_all = true;
  for (auto& t : readers) t.join();
  for (int r = 0; r < kReaders; ++r) {
    ASSERT_EQ(seen[r].size(), size_t{kOps}) << r;
    for (int i = 0; i < kOps; ++i) ASSERT_EQ(seen[r][i], Opstamp(i + 1));
  }
  cursors.clear();
  EXPECT_EQ(alive_, 0);
}

}  // namespace
}  // namespace vantrel
