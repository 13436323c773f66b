// The block cache shared by the threads of a searcher. Meaningful under ThreadSanitizer
// (-DFOLIOSCAN_TSAN=ON): many threads hit, miss, insert and evict the same entries at once.
#include "engine/store/block_cache.h"

#include <gtest/gtest.h>

#include <thread>

#include "engine/store/store_test_support.h"

namespace vantrel {
namespace {

using namespace testing_store;

TEST(BlockCache, EvictsLeastRecentlyUsed) {
  BlockCache cache(2);
  cache.put(1, SharedBytes::copy_of("one"));
  cache.put(2, SharedBytes::copy_of("two"));
  ASSERT_TRUE(cache.get(1));  // 2 becomes the least recently used
  cache.put(3, SharedBytes::copy_of("three"));
  EXPECT_FALSE(cache.get(2));
  EXPECT_EQ(cache.get(1)->as_string_view(), "one");
  cache.put(1, SharedBytes::copy_of("uno"));  // replaces, no eviction
  EXPECT_EQ(cache.get(1)->as_string_view(), "uno");
  EXPECT_TRUE(cache.get(3));
  EXPECT_EQ(cache.stats().num_entries, 2u);
}

TEST(BlockCache, SharedReaderAcrossThreads) {
  std::vector<std::string> docs;
  for (int i = 0; i < 400; ++i) docs.push_back("document number " + std::to_string(i));
  auto reader = open_store(write_store(docs, {DocStoreCompressor::Lz4, 64, false}), 4);
  constexpr int kThreads = 8;
  constexpr int kLookups = 2000;
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      uint32_t x = 12345u + t;
      for (int i = 0; i < kLookups; ++i) {
        x = x * 1103515245u + 12345u;
        // Mostly a few hot documents, so hits and evictions interleave.
        const uint32_t doc = (x >> 8) % 4 == 0 ? (x >> 12) % 400 : (x >> 12) % 12;
        if (doc_text(reader.read_stored_doc_bytes(doc)) != docs[doc]) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  const auto stats = reader.cache_stats();
  EXPECT_EQ(stats.cache_hits + stats.cache_misses, uint64_t{kThreads} * kLookups);
  EXPECT_LE(stats.num_entries, 4u);
}

}  // namespace
}  // namespace vantrel
