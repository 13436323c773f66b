/*
 * Tests the analyzer registry and two token streams. For the registry it covers lookup,
 * case-sensitive names, replacement seen through a copy and concurrent lookups. It also checks the
 * facet stream's prefixes, and the pre-tokenized stream's replay and its refusal before the first
 * advance.
 */
#include "engine/tokenizer/tokenizer_manager.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "engine/common/panic.h"
#include "engine/tokenizer/facet_tokenizer.h"
#include "engine/tokenizer/pre_tokenized.h"

namespace vantrel {
namespace {

// Collects the text of each remaining token; the stream is left drained, so a later advance must
// return false.
std::vector<std::string> texts(TokenStream& stream) {
  std::vector<std::string> out;
  stream.for_each_token([&](const Token& t) { out.push_back(t.text); });
  return out;
}

TEST(TokenizerManagerTest, LookupAndReplacement) {
  TokenizerManager manager = default_tokenizer_manager();
  for (const char* name : {"raw", "default", "en_stem", "whitespace"}) {
    EXPECT_NE(tokenizer_manager_get(manager, name), nullptr) << name;
  }
  EXPECT_EQ(tokenizer_manager_get(manager, "missing"), nullptr);
  // Names match exactly: "Default" differs from "default" by case and finds nothing.
  EXPECT_EQ(tokenizer_manager_get(manager, "Default"), nullptr);

  // A copy shares the table: registering through it replaces for every holder.
  TokenizerManager copy = manager;
  EXPECT_TRUE(copy.shares_table_with(manager));
  register_analyzer(copy, "default", raw_analyzer());
  // After "default" was replaced with the raw analyzer through the copy, the original handle sees
  // the whole text "Two Words" as one token.
  auto replaced = tokenizer_manager_get(manager, "default");
  auto stream = replaced->token_stream("Two Words");
  EXPECT_EQ(texts(*stream), std::vector<std::string>{"Two Words"});

  EXPECT_FALSE(TokenizerManager().shares_table_with(manager));
  // A new manager has its own empty table, so even "raw" is absent.
  EXPECT_EQ(TokenizerManager().get("raw"), nullptr);
}

TEST(TokenizerManagerTest, ConcurrentLookupsGetIndependentAnalyzers) {
  TokenizerManager manager = default_tokenizer_manager();
  std::vector<std::thread> threads;
  std::vector<size_t> counts(4);
  for (size_t i = 0; i < counts.size(); ++i) {
    // Each thread writes only its own slot of counts, so the counters need no lock.
    threads.emplace_back([&, i] {
      for (int round = 0; round < 200; ++round) {
        auto analyzer = manager.get("en_stem");
        auto stream = analyzer->token_stream("Running dogs jumped");
        stream->for_each_token([&](const Token&) { ++counts[i]; });
      }
    });
  }
  for (auto& t : threads) t.join();
  // Each thread counts three tokens for "Running dogs jumped" in each of 200 rounds, and 3 × 200 =
  // 600.
  for (size_t c : counts) EXPECT_EQ(c, 600u);
}

TEST(FacetTokenStreamTest, YieldsEveryPrefixRootFirst) {
  struct Case {
    std::string path;
    std::vector<std::string> prefixes;
  };
  // Prefixes end where a NUL separator starts. "top\0mid\0leaf" gives the root "", then "top",
  // "top\0mid" and the whole path, and the doubled separator in "a\0\0b" yields "a\0" as a prefix
  // of its own.
  const std::vector<Case> cases = {
      {"", {""}},
      {"a", {"", "a"}},
      {std::string("a\0b", 3), {"", "a", std::string("a\0b", 3)}},
      {std::string("top\0mid\0leaf", 12),
       {"", "top", std::string("top\0mid", 7), std::string("top\0mid\0leaf", 12)}},
      // An empty first segment is not a prefix of its own: it would repeat the root.
      {std::string("\0a", 2), {"", std::string("\0a", 2)}},
      {std::string("\0", 1), {"", std::string("\0", 1)}},
      {std::string("a\0\0b", 4), {"", "a", std::string("a\0", 2), std::string("a\0\0b", 4)}},
  };
  for (const Case& c : cases) {
    Token token;
    FacetTokenStream stream(c.path, token);
    EXPECT_EQ(texts(stream), c.prefixes);
    EXPECT_FALSE(stream.advance());
  }
}

TEST(PreTokenizedStreamTest, ReplaysTokensAndRefusesEarlyAccess) {
  PreTokenizedString value{"ab cd", {{0, 2, 0, "ab", 1}, {3, 5, 1, "cd", 1}}};
  PreTokenizedStream stream(value);
  // Reading the token before any advance throws a Panic, whose text the next block checks.
  EXPECT_THROW(stream.current_token(), Panic);
  try {
    stream.current_token();
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "TokenStream not initialized. You should call advance() at least once.");
  }
  EXPECT_EQ(texts(stream), (std::vector<std::string>{"ab", "cd"}));
  EXPECT_FALSE(stream.advance());

  PreTokenizedString empty;
  PreTokenizedStream none(empty);
  // An empty pre-tokenized value yields no token, so next_token returns null at once.
  EXPECT_EQ(none.next_token(), nullptr);
}

}  // namespace
}  // namespace vantrel
