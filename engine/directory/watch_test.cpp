#include "engine/directory/watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/directory/mmap_directory.h"
#include "engine/directory/test_temp_dir.h"
#include "tests/support/hang_watchdog.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Waits until `pred` holds; the watcher polls every 500 ms. The limit only stops a wait that would
// never end: on a loaded machine a poll may come many seconds late.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::minutes(3)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

TEST(MetaFileChecksum, CoversLineContentsOnly) {
  TempDir tmp;
  const auto path = tmp / "meta.json";
  auto crc_of = [&](std::string_view content) {
    tmp.write("meta.json", content);
    return meta_file_checksum(path);
  };
  const auto base = crc_of("{\n  \"a\": 1\n}\n");
  ASSERT_TRUE(base);
  EXPECT_EQ(crc_of("{\r\n  \"a\": 1\r\n}\r\n"), base);  // line terminators do not count
  EXPECT_EQ(crc_of("{\n  \"a\": 1}\n"), base);          // nor where a line breaks
  EXPECT_EQ(crc_of("{\n  \"a\": 1\n}"), base);
  EXPECT_NE(crc_of("{\n  \"a\": 2\n}\n"), base);
  EXPECT_NE(crc_of("{\n  \"a\": 1\n}\r"), base);    // a carriage return without line feed stays
  EXPECT_EQ(crc_of("{\n\xff\n}\n"), std::nullopt);  // not UTF-8: never a change
  std::filesystem::remove(path);
  EXPECT_EQ(meta_file_checksum(path), std::nullopt);
}

TEST(FutureResultTest, ReadySentAndAbandoned) {
  EXPECT_EQ(*wait_future_result(FutureResult<int>::ready(7)), 7);

  auto [sender, future] = FutureResult<int>::pending(kSegmentUpdaterFallback);
  std::thread t([s = std::move(sender)]() mutable { std::move(s).send(42); });
  EXPECT_EQ(*wait_future_result(std::move(future)), 42);
  t.join();

  auto [dropped, abandoned] = FutureResult<void>::pending(kWatchCallbackFallback);
  std::thread([s = std::move(dropped)] {}).join();
  auto r = wait_future_result(std::move(abandoned));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "System error.'One of the callback panicked.'");
}

TEST(WatchRouterTest, ThrowingCallbackEndsTheBroadcastOnly) {
  WatchRouter router;
  std::vector<int> calls;
  bool second_throws = true;
  auto h1 = router.subscribe([&] { calls.push_back(1); });
  auto h2 = router.subscribe([&] {
    calls.push_back(2);
    if (second_throws) throw std::runtime_error("boom");
  });
  auto h3 = router.subscribe([&] { calls.push_back(3); });

  auto broadcast = [&] {
    calls.clear();
    std::optional<std::thread> t;
    auto r = std::move(router.broadcast(t)).wait();
    if (t) t->join();
    return r;
  };
  auto r = broadcast();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "System error.'One of the callback panicked.'");
  EXPECT_EQ(calls, (std::vector<int>{1, 2}));

  // The failed broadcast dropped no subscription: the next change calls all three again.
  second_throws = false;
  EXPECT_TRUE(broadcast());
  EXPECT_EQ(calls, (std::vector<int>{1, 2, 3}));

  h2 = WatchHandle();  // unsubscribed: the next broadcast calls the others
  EXPECT_TRUE(broadcast());
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<int>{1, 3}));
}

TEST(DirectoryWatch, NoticesChangesAndStopsWhenHandleDropped) {
  TempDir tmp;
  tmp.write("meta.json", "{\n  \"opstamp\": 0\n}\n");
  auto dir = MmapDirectory::open(tmp.path());
  ASSERT_TRUE(dir);
  std::atomic<int> calls{0};
  auto handle = dir->watch_changes([&] { ++calls; });
  ASSERT_TRUE(handle);
  // A callback that always throws ends each broadcast after the counter ran; the watcher goes on.
  auto thrower = dir->watch_changes([] { throw std::runtime_error("callback failed"); });
  ASSERT_TRUE(thrower);
  // The first pass runs the callbacks although nothing changed.
  ASSERT_TRUE(eventually([&] { return calls == 1; }));

  // Same lines, other terminators: no change.
  tmp.write("meta.json", "{\r\n  \"opstamp\": 0\r\n}\r\n");
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(calls, 1);

  // A deleted meta file runs nothing; written back with new content, it does.
  std::filesystem::remove(tmp / "meta.json");
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(dir->write_atomically(
      "meta.json", std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("{}\n"), 3)));
  ASSERT_TRUE(eventually([&] { return calls == 2; }));

  *handle = WatchHandle();
  tmp.write("meta.json", "{\"opstamp\": 1}\n");
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(calls, 2);
}

TEST(DirectoryWatch, ReleasingTheDirectoryEndsTheWatcherEvenFromItsOwnCallback) {
  TempDir tmp;
  tmp.write("meta.json", "{}\n");
  std::atomic<bool> called{false};
  {
    std::optional<MmapDirectory> dir(*MmapDirectory::open(tmp.path()));
    auto handle = dir->watch_changes([&] { called = true; });
    ASSERT_TRUE(eventually([&] { return called.load(); }));
    folioscan::testing::HangWatchdog watchdog;
    dir.reset();  // releases the last handle: wakes and joins the watcher
  }

  // The callback holds the last copy of the directory and releases it while it runs.
  std::atomic<bool> released{false};
  auto holder = std::make_shared<std::unique_ptr<Directory>>();
  {
    std::optional<MmapDirectory> dir(*MmapDirectory::open(tmp.path()));
    *holder = dir->clone_box();
    auto handle = std::make_shared<WatchHandle>();
    *handle = *(*holder)->watch_changes([holder, &released] {
      holder->reset();
      released = true;
    });
    dir.reset();
    ASSERT_TRUE(eventually([&] { return released.load(); }));
  }
}

}  // namespace
}  // namespace vantrel
