/*
 * Tests warming through `create_searcher` over a one-document index: no warmers means no thread;
 * one warming thread warms in registration order on the caller; dropped warmers are skipped; a
 * warmer error fails the searcher; several threads warm on the named pool; and the GC thread
 * reacts to dead generations and stops with its registry. `RecordingWarmer` appends each call,
 * with its thread name, to a log shared under one mutex, and `thread_count` measures started and
 * joined threads.
 */
#include "engine/reader/warming.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/common/thread.h"
#include "engine/reader/index_reader.h"
#include "engine/reader/reader_test_support.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using testing::doc_of;
using testing::eventually;
using testing::HandCommittedIndex;

// Counts the entries of /proc/self/task, one per thread of the process, skipping "." and ".."; 0
// when the folder cannot be opened.
size_t thread_count() {
  size_t n = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  while (dirent* entry = ::readdir(dir)) n += entry->d_name[0] != '.';
  ::closedir(dir);
  return n;
}

// Records every call, with the name of the thread it ran on.
class RecordingWarmer final : public Warmer {
 public:
  RecordingWarmer(std::string name, std::vector<std::string>* log, std::mutex* log_mutex)
      : name_(std::move(name)), log_(log), log_mutex_(log_mutex) {}

  // Logs lines such as "a warm 0 on <thread>"; a failing warmer still logs before returning its
  // error.
  Result<void> warm(const Searcher& searcher) override {
    std::lock_guard lock(*log_mutex_);
    log_->push_back(name_ + " warm " + std::to_string(searcher.generation().generation_id) +
                    " on " + current_thread_name());
    if (fail_) return Error(VantrelError::internal_error("warm failed"));
    return {};
  }
  // A single live generation 1 logs "a gc 1 on vantrel-warm-gc" when called from the GC thread.
  void collect_garbage(const std::vector<std::shared_ptr<SearcherGeneration>>& live) override {
    std::string ids;
    for (const auto& g : live) ids += " " + std::to_string(g->generation_id);
    std::lock_guard lock(*log_mutex_);
    log_->push_back(name_ + " gc" + ids + " on " + current_thread_name());
  }
  void fail() { fail_ = true; }

 private:
  std::string name_;
  std::vector<std::string>* log_;
  std::mutex* log_mutex_;
  bool fail_ = false;
};

struct WarmingFixture : ::testing::Test {
  HandCommittedIndex ix;
  std::shared_ptr<std::atomic<uint64_t>> counter = std::make_shared<std::atomic<uint64_t>>(0);
  GenerationInventory inventory;
  std::vector<std::string> log;
  std::mutex log_mutex;

  // Each test's index holds one committed segment with one document.
  void SetUp() override { ix.commit({ix.segment({doc_of("a")})}); }

  std::shared_ptr<RecordingWarmer> warmer(const std::string& name) {
    return std::make_shared<RecordingWarmer>(name, &log, &log_mutex);
  }
  Result<std::shared_ptr<const Searcher>> open(WarmerRegistry& registry) {
    return create_searcher(ix.index, kDocStoreCacheNumBlocks, counter, registry, inventory);
  }
  std::vector<std::string> logged() {
    std::lock_guard lock(log_mutex);
    return log;
  }
};

TEST_F(WarmingFixture, NoWarmerStartsNoThread) {
  // No warmers: each warming returns after pruning, so neither the GC thread nor a pool is
  // started.
  WarmerRegistry registry(1, {}, inventory);
  const size_t threads = thread_count();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(open(registry));
  EXPECT_FALSE(registry.gc_thread_started());
  EXPECT_EQ(thread_count(), threads);
}

TEST_F(WarmingFixture, OneThreadWarmsInRegistrationOrderInTheCallingThread) {
  auto a = warmer("a"), b = warmer("b"), c = warmer("c");
  // One warming thread makes the executor inline, so warmers run in list order on this thread, and
  // a live warmer starts the GC thread.
  WarmerRegistry registry(1, {a, b, c}, inventory);
  auto searcher = open(registry);
  ASSERT_TRUE(searcher) << searcher.error().display();
  EXPECT_TRUE(registry.gc_thread_started());
  const std::string here = current_thread_name();
  EXPECT_EQ(logged(), (std::vector<std::string>{"a warm 0 on " + here, "b warm 0 on " + here,
                                                "c warm 0 on " + here}));
}

TEST_F(WarmingFixture, DroppedWarmerIsPrunedAndNeverCalled) {
  auto a = warmer("a"), b = warmer("b");
  WarmerRegistry registry(1, {a, b}, inventory);
  // Dropping `a` before the open leaves only `b` after pruning.
  a.reset();
  ASSERT_TRUE(open(registry));
  ASSERT_EQ(logged().size(), 1u);
  EXPECT_EQ(logged()[0].substr(0, 7), "b warm ");
}

TEST_F(WarmingFixture, WarmerErrorFailsTheSearcher) {
  auto a = warmer("a"), b = warmer("b"), c = warmer("c");
  b->fail();
  WarmerRegistry registry(1, {a, b, c}, inventory);
  auto searcher = open(registry);
  ASSERT_FALSE(searcher);
  EXPECT_EQ(searcher.error().display(), "Internal error: 'warm failed'");
  // The inline executor stops at `b`'s error, so only two calls are logged.
  EXPECT_EQ(logged().size(), 2u);    // c is not asked once b failed
  EXPECT_EQ(inventory.count(), 0u);  // the new searcher was dropped
}

TEST_F(WarmingFixture, SeveralThreadsWarmOnANamedPool) {
  auto a = warmer("a"), b = warmer("b");
  b->fail();
  // Four threads with two warmers make a pool of two; every pool task runs even after one fails.
  WarmerRegistry registry(4, {a, b}, inventory);
  auto searcher = open(registry);
  ASSERT_FALSE(searcher);  // b's error, after both ran
  auto lines = logged();
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string& line : lines) {
    EXPECT_NE(line.find(" on vantrel-warm-"), std::string::npos) << line;
  }
}

// After a warmed generation dies, the next GC pass hands the live generations to each warmer on
// the GC thread; later passes do nothing until another one dies. The registry joins its thread.
TEST_F(WarmingFixture, GarbageCollectionFollowsDeadGenerationsAndStopsWithTheRegistry) {
  const size_t threads = thread_count();
  auto a = warmer("a");
  {
    WarmerRegistry registry(1, {a}, inventory);
    // Two searchers with ids 0 and 1; the first warming starts the GC thread, one thread more.
    auto g0 = open(registry);
    auto g1 = open(registry);
    ASSERT_TRUE(g0 && g1);
    EXPECT_EQ(thread_count(), threads + 1);
    // Replacing the result destroys the searcher, so generation 0 leaves the inventory; the next
    // pass sees warmed {0, 1} against live {1} and logs a third line listing generation 1.
    g0 = tl::unexpected(VantrelError::internal_error("dropped"));
    ASSERT_TRUE(eventually([&] { return logged().size() == 3; }));
    EXPECT_EQ(logged()[2], "a gc 1 on vantrel-warm-gc");
    // Longer than one GC period: warmed ids are now {1}, all alive, so no further call follows.
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(logged().size(), 3u);
  }
  // The registry's destructor joined the GC thread, so the count is back where it started.
  EXPECT_EQ(thread_count(), threads);
}

}  // namespace
}  // namespace vantrel
