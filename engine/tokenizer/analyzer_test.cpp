/*
 * Tests the analyzers of the default tokenizer manager against expected tokens, and checks token
 * reuse across streams and clones. run collects each token's text, position and byte offsets and
 * expects every position_length to be 1; Expected and PrintTo let gtest compare and print them.
 * Offsets count UTF-8 bytes, and a dropped token leaves a gap in positions.
 */
#include "engine/tokenizer/analyzer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/tokenizer/tokenizer_manager.h"

namespace vantrel {
namespace {

struct Expected {
  std::string text;
  size_t position;
  size_t from;
  size_t to;
  friend bool operator==(const Expected&, const Expected&) = default;
};

void PrintTo(const Expected& e, std::ostream* os) {
  *os << "{\"" << e.text << "\", pos " << e.position << ", " << e.from << ".." << e.to << "}";
}

std::vector<Expected> run(Analyzer& analyzer, std::string_view text) {
  std::vector<Expected> out;
  auto stream = analyzer.token_stream(text);
  stream->for_each_token([&](const Token& t) {
    EXPECT_EQ(t.position_length, 1u);
    out.push_back({t.text, t.position, t.offset_from, t.offset_to});
  });
  return out;
}

struct Case {
  const char* analyzer;
  std::string text;
  std::vector<Expected> tokens;
};

TEST(AnalyzerTest, DefaultAnalyzersOnTable) {
  // 45 bytes, over the limit: it takes position 1, so "cd" comes at position 2 and offset 49 (2 +
  // 1 + 45 + 1).
  const std::string long45(45, 'x');
  const std::string len39(39, 'y');
  const std::string len40(40, 'z');
  // Invalid UTF-8: twenty lone 0xC3 bytes give no token, and 0xFF splits "ab" from "cd".
  const std::vector<Case> cases = {
      {"default", "Hello, World 42", {{"hello", 0, 0, 5}, {"world", 1, 7, 12}, {"42", 2, 13, 15}}},
      {"default", "ab " + long45 + " cd", {{"ab", 0, 0, 2}, {"cd", 2, 49, 51}}},
      // 39 bytes survive, 40 do not; the limit counts bytes, not characters.
      {"default", len39 + " " + len40, {{len39, 0, 0, 39}}},
      {"default", std::string(20, '\xC3') + "", {}},
      {"default", "ÀB", {{"àb", 0, 0, 3}}},
      {"default", "\xC4\xB0", {{"i\xCC\x87", 0, 0, 2}}},  // U+0130: two-character lower case
      {"default", "ΣΑΣ", {{"σασ", 0, 0, 6}}},             // no final-sigma context
      {"default", "Straße µ", {{"straße", 0, 0, 7}, {"µ", 1, 8, 10}}},
      {"default", "naïve café", {{"naïve", 0, 0, 6}, {"café", 1, 7, 12}}},
      {"default", "x² ½ a·b", {{"x²", 0, 0, 3}, {"½", 1, 4, 6}, {"a", 2, 7, 8}, {"b", 3, 10, 11}}},
      {"default",
       "ab\xFF"
       "cd",
       {{"ab", 0, 0, 2}, {"cd", 1, 3, 5}}},
      {"default", "  ,, ", {}},
      {"default", "", {}},
      {"en_stem", "Running skies", {{"run", 0, 0, 7}, {"sky", 1, 8, 13}}},
      {"en_stem", "ab " + long45 + " Cats", {{"ab", 0, 0, 2}, {"cat", 2, 49, 53}}},
      {"whitespace", "a\vb c", {{"a\vb", 0, 0, 3}, {"c", 1, 4, 5}}},
      {"whitespace", "   ", {}},
      {"whitespace", "\tHello,\r\nWorld\f", {{"Hello,", 0, 1, 7}, {"World", 1, 9, 14}}},
      {"whitespace",
       "no\xC2\xA0"
       "break",
       {{"no\xC2\xA0"
         "break",
         0, 0, 9}}},
      {"raw", "", {{"", 0, 0, 0}}},
      {"raw", " Hello World ", {{" Hello World ", 0, 0, 13}}},
  };
  TokenizerManager manager = default_tokenizer_manager();
  for (const Case& c : cases) {
    auto analyzer = manager.get(c.analyzer);
    // get gives null for an unknown name; the assertion stops the case before it is dereferenced.
    ASSERT_NE(analyzer, nullptr) << c.analyzer;
    EXPECT_EQ(run(*analyzer, c.text), c.tokens) << c.analyzer << " on \"" << c.text << "\"";
  }
}

TEST(AnalyzerTest, NewStreamResetsTokenAndClonesAreIndependent) {
  auto analyzer = default_analyzer();
  auto clone = analyzer->clone_boxed();
  // A second run on the same analyzer starts again at position 0 and offset 0.
  EXPECT_EQ(run(*analyzer, "one two"), (std::vector<Expected>{{"one", 0, 0, 3}, {"two", 1, 4, 7}}));
  EXPECT_EQ(run(*analyzer, "Three"), (std::vector<Expected>{{"three", 0, 0, 5}}));
  // The clone, taken before any run, tokenizes with its own state.
  EXPECT_EQ(run(*clone, "Four"), (std::vector<Expected>{{"four", 0, 0, 4}}));

  auto raw = raw_analyzer();
  auto stream = raw->token_stream("abc");
  EXPECT_TRUE(stream->advance());
  EXPECT_FALSE(stream->advance());
  // Past the end, next_token gives null rather than the last token.
  EXPECT_EQ(stream->next_token(), nullptr);
}

TEST(AnalyzerTest, FiltersSeeTheTokenizerTextBeforeLowercasing) {
  // 20 two-byte capitals are 40 bytes before and after lower-casing: dropped.
  std::string capitals;
  for (int i = 0; i < 20; ++i) capitals += "À";
  auto analyzer = default_analyzer();
  EXPECT_TRUE(run(*analyzer, capitals).empty());
  // A mutable token can be rewritten by the caller without disturbing the next one.
  auto stream = analyzer->token_stream("Ab Cd");
  ASSERT_TRUE(stream->advance());
  // The next advance rewrites the token in place, so the caller's edit gives way to "cd".
  stream->current_token_mut().text = "changed";
  const Token* next = stream->next_token();
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->text, "cd");
}

TEST(LowercaseTest, PerCharacterRule) {
  // to_lowercase alone: no final sigma, an invalid 0xFF byte kept, and U+0130 growing from two
  // bytes to three.
  EXPECT_EQ(to_lowercase("ÀÉÎ ÕÜ"), "àéî õü");
  EXPECT_EQ(to_lowercase("ΟΔΟΣ"), "οδοσ");
  EXPECT_EQ(to_lowercase("ABC\xFF"
                         "D"),
            "abc\xFF"
            "d");
  EXPECT_EQ(to_lowercase("\xC4\xB0stanbul"), "i\xCC\x87stanbul");
}

}  // namespace
}  // namespace vantrel
