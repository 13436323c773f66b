/*
 * Tests that the snippet generator picks one fragment of trimmed text whose byte length is capped
 * by a bound, and that it scores the fragment by the summed weights of lower-cased tokens found in
 * its word map or accepted by its automata. They also check that it records highlight ranges
 * relative to that fragment and that rendering escapes the text before adding tags. A randomized
 * test compares the generator's single pass with `reference_snippet`, which lists every candidate
 * and picks the best afterwards. The last tests cover `collect_snippet_terms`, which weighs query
 * terms by document frequency and reports schema, analyzer and lookup errors.
 */
#include "engine/snippet/snippet_generator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "engine/common/utf8.h"
#include "engine/common/whitespace.h"
#include "engine/fst/levenshtein_automaton.h"
#include "engine/tokenizer/token_filters.h"

namespace vantrel {
namespace {

// Field 0 is the field every generator here reads. The document test puts text under field 1 to
// show that other fields are ignored.
constexpr Field kBody = 0;

// Builds a generator on the default analyzer for `kBody`. The default bound of 150 is also the
// value `collect_snippet_terms` is expected to set.
SnippetGenerator generator(SnippetGenerator::TermScores words, size_t max_num_chars = 150,
                           std::vector<SnippetGenerator::AutomatonScore> automata = {}) {
  SnippetGenerator g(default_analyzer(), kBody, std::move(words), std::move(automata));
  g.set_max_num_chars(max_num_chars);
  return g;
}

// The HTML without the engine's own tags.
std::string without_tags(std::string html) {
  // Each search starts again from the front, because erasing shifts the later bytes. "<b>" is not
  // a substring of "</b>", so removing it first leaves the closing tags whole.
  for (std::string_view tag : {"<b>", "</b>"}) {
    for (size_t p; (p = html.find(tag)) != std::string::npos;) html.erase(p, tag.size());
  }
  return html;
}

TEST(SnippetGenerator, WithoutWordsEveryTextGivesTheEmptySnippet) {
  Snippet s = generator({}).snippet("any text at all");
  EXPECT_TRUE(s.is_empty());
  EXPECT_TRUE(s.highlighted.empty());
  EXPECT_EQ(s.prefix, "");
  EXPECT_EQ(s.postfix, "");
  EXPECT_EQ(snippet_to_html(s), "");
  // Words that the text lacks give the empty snippet too.
  EXPECT_EQ(generator({{"absent", 1.0f}}).snippet("any text").to_html(), "");
  // The text holds only an ASCII space and U+3000. Both are trimmed, so even a listed word yields
  // nothing.
  EXPECT_EQ(generator({{"any", 1.0f}}).snippet(" \u3000 ").to_html(), "");
}

TEST(SnippetGenerator, HighlightsEveryMatchedTokenOfTheFragment) {
  // Trimming drops the outer spaces, so offsets count from "Law". The hyphen splits "Law-firm"
  // into two tokens, and "LAW" matches "law" after lower-casing.
  Snippet s = generator({{"law", 1.0f}, {"firm", 0.5f}}).snippet("  Law-firm of the LAW  ");
  EXPECT_EQ(s.fragment, "Law-firm of the LAW");
  EXPECT_EQ(s.highlighted, (std::vector<HighlightRange>{{0, 3}, {4, 8}, {16, 19}}));
  EXPECT_EQ(s.prefix, "<b>");
  EXPECT_EQ(s.postfix, "</b>");
  // Separated by one non-word character, the two ranges stay apart.
  EXPECT_EQ(s.to_html(), "<b>Law</b>-<b>firm</b> of the <b>LAW</b>");
}

// A new fragment starts when a token's end minus the current fragment's start exceeds the bound.
TEST(SnippetGenerator, FragmentsCloseWhenTheNextTokenWouldPassTheBound) {
  // Tokens end at 4, 9 and 14: the third one (14 - 0 > 10) starts a fragment at byte 10.
  const std::string text = "aaaa bbbb cccc";
  EXPECT_EQ(generator({{"aaaa", 1.0f}, {"bbbb", 1.0f}}, 10).snippet(text).fragment, "aaaa bbbb");
  EXPECT_EQ(generator({{"cccc", 1.0f}}, 10).snippet(text).fragment, "cccc");
  // "bbbb" scores 1 in the first fragment and "cccc" scores 1.5 in the second, so the second wins.
  // Its range is shifted to start at 0.
  Snippet s = generator({{"bbbb", 1.0f}, {"cccc", 1.5f}}, 10).snippet(text);
  EXPECT_EQ(s.fragment, "cccc");
  EXPECT_EQ(s.highlighted, (std::vector<HighlightRange>{{0, 4}}));
  // Equal scores: the earliest fragment wins.
  EXPECT_EQ(generator({{"bbbb", 1.0f}, {"cccc", 1.0f}}, 10).snippet(text).fragment, "aaaa bbbb");
  // A token longer than the bound makes a fragment of its own.
  EXPECT_EQ(generator({{"longerthanten", 1.0f}}, 10).snippet("a longerthanten b").fragment,
            "longerthanten");
}

// Only text values of `kBody` are joined, each pair separated by one space. The u64 value and the
// field-1 text add nothing.
TEST(SnippetGenerator, DocumentValuesAreJoinedBySpaces) {
  VantrelDocument doc;
  doc.add_text(1, "title alpha");
  doc.add_text(kBody, "alpha");
  doc.add_field_value(kBody, OwnedValue::u64(7));
  doc.add_text(kBody, "beta");
  Snippet s = generator({{"alpha", 1.0f}, {"beta", 1.0f}}).snippet_from_document(doc);
  EXPECT_EQ(s.fragment, "alpha beta");
  EXPECT_EQ(s.to_html(), "<b>alpha</b> <b>beta</b>");

  VantrelDocument no_text;
  no_text.add_text(1, "alpha");
  no_text.add_field_value(kBody, OwnedValue::u64(7));
  EXPECT_TRUE(generator({{"alpha", 1.0f}}).snippet_from_document(no_text).is_empty());
}

TEST(SnippetToHtml, MergesOverlappingRangesAndKeepsTouchingOnesApart) {
  // {0,3} and {2,5} overlap and merge into 0..5. {5,6} only touches that end, so it gets its own
  // tags. The duplicate {7,8} appears once.
  Snippet s{"abcdefgh", {{0, 3}, {2, 5}, {5, 6}, {7, 8}, {7, 8}}, "<b>", "</b>"};
  EXPECT_EQ(snippet_to_html(s), "<b>abcde</b><b>f</b>g<b>h</b>");
  Snippet nested{"abcdef", {{0, 6}, {1, 2}, {3, 4}}, "[", "]"};
  EXPECT_EQ(snippet_to_html(nested), "[abcdef]");
  // With no ranges the text is still escaped.
  Snippet plain{"a<b", {}, "<b>", "</b>"};
  EXPECT_EQ(snippet_to_html(plain), "a&lt;b");
}

TEST(SnippetToHtml, EscapesTheTextBeforeAddingTags) {
  const std::string text =
      "Clause <b>one</b> & \"two\": <script>alert('one')</script> one > two < three";
  // The tokenizer splits on markup characters, so "one" and "two" inside tags and quotes are
  // matched too. The single quote becomes "&#x27;".
  Snippet s = generator({{"one", 1.0f}, {"two", 0.5f}}).snippet(text);
  const std::string html = s.to_html();
  EXPECT_EQ(html,
            "Clause &lt;b&gt;<b>one</b>&lt;/b&gt; &amp; &quot;<b>two</b>&quot;: "
            "&lt;script&gt;alert(&#x27;<b>one</b>&#x27;)&lt;/script&gt; <b>one</b> &gt; "
            "<b>two</b> &lt; three");
  // The engine's tags are the only markup.
  const std::string rest = without_tags(html);
  EXPECT_EQ(rest.find('<'), std::string::npos);
  EXPECT_EQ(rest.find('>'), std::string::npos);
  EXPECT_EQ(rest.find('"'), std::string::npos);
  EXPECT_EQ(rest.find('\''), std::string::npos);
}

TEST(SnippetGenerator, MultiByteCharactersAtFragmentEdges) {
  // Fragments begin and end on token boundaries, so characters are never split, whatever the
  // bound falls on.
  const std::string text = "émigré naïve façade déjà-vu 日本語 ÉTÉ straße";
  // Every bound from 1 to one past the text length is tried, including bounds that fall inside
  // multi-byte characters.
  for (size_t max = 1; max <= text.size() + 1; ++max) {
    for (const char* word : {"émigré", "façade", "déjà", "vu", "日本語", "été", "straße"}) {
      Snippet s = generator({{word, 1.0f}}, max).snippet(text);
      ASSERT_FALSE(s.is_empty()) << word << " " << max;
      EXPECT_TRUE(utf8::is_valid(s.fragment)) << word << " " << max;
      EXPECT_TRUE(utf8::is_valid(s.to_html())) << word << " " << max;
      ASSERT_FALSE(s.highlighted.empty());
      EXPECT_EQ(to_lowercase(s.fragment.substr(s.highlighted[0].start,
                                               s.highlighted[0].end - s.highlighted[0].start)),
                word);
    }
  }
  // Upper-case letters beyond ASCII are found through full lower-casing.
  Snippet s = generator({{"été", 1.0f}}, 8).snippet(text);
  EXPECT_EQ(s.fragment, "ÉTÉ");
  EXPECT_EQ(s.to_html(), "<b>ÉTÉ</b>");
}

TEST(SnippetGenerator, AutomataMarkEveryAcceptedToken) {
  auto contrct = LevenshteinBuilderCache::get(1, true).build_prefix_dfa("contrct");
  auto cat = LevenshteinBuilderCache::get(0, false).build_dfa("cat");
  SnippetGenerator g =
      generator({{"contract", 0.25f}}, 36, {{contrct, 1.0f}, {cat, 2.0f}, {nullptr, 9.0f}});
  // The bound of 36 closes the first fragment after "cat", which ends at byte 35. "Cat" ends at
  // 40, so it opens the second. The zero-distance, non-prefix automaton for "cat" accepts neither
  // "cut" nor "cats".
  Snippet s = g.snippet("A Contract, two contracts and a cat. Cat cut cats.");
  // First fragment: contract (0.25 + 1) + contracts (1) + cat (2); second: cat (2).
  EXPECT_EQ(s.fragment, "A Contract, two contracts and a cat");
  EXPECT_EQ(s.to_html(), "A <b>Contract</b>, two <b>contracts</b> and a <b>cat</b>");
  EXPECT_EQ(g.automata().size(), 2u);
}

// The fragment choice written out as a list of candidates and a separate pick, to compare with
// the generator's single pass.
Snippet reference_snippet(const SnippetGenerator::TermScores& words, size_t max,
                          std::string_view raw) {
  struct Candidate {
    Score score;
    size_t start;
    size_t stop;
    std::vector<HighlightRange> ranges;
  };
  const std::string_view text = trim_whitespace(raw);
  auto analyzer = default_analyzer();
  auto stream = analyzer->token_stream(text);
  std::vector<Candidate> list;
  // Starts with an empty candidate at byte 0. If the first token already passes the bound, that
  // zero-score candidate is dropped rather than listed.
  Candidate f{0, 0, 0, {}};
  while (stream->advance()) {
    const Token& t = stream->current_token();
    // This is the same closing rule the generator is expected to apply. Only candidates with a
    // positive score are kept.
    if (t.offset_to - f.start > max) {
      if (f.score > 0) list.push_back(f);
      f = Candidate{0, t.offset_from, t.offset_from, {}};
    }
    f.stop = t.offset_to;
    auto it = words.find(to_lowercase(t.text));
    if (it != words.end()) {
      f.score += it->second;
      f.ranges.push_back({t.offset_from - 0, t.offset_to});
    }
  }
  if (f.score > 0) list.push_back(f);
  if (list.empty()) return Snippet{};
  // The comparator ranks a higher score first and, on equal scores, the earlier start, so
  // `min_element` yields the earliest of the best.
  const Candidate& best =
      *std::min_element(list.begin(), list.end(), [](const Candidate& a, const Candidate& b) {
        if (a.score != b.score) return a.score > b.score;
        return std::pair(a.start, a.stop) < std::pair(b.start, b.stop);
      });
  Snippet s{std::string(text.substr(best.start, best.stop - best.start)), {}, "<b>", "</b>"};
  // Stored ranges count from the trimmed text and are shifted here to count from the fragment.
  for (auto r : best.ranges) s.highlighted.push_back({r.start - best.start, r.end - best.start});
  return s;
}

TEST(SnippetGenerator, PicksTheSameFragmentAsAnExhaustiveChoice) {
  const std::vector<std::string> vocabulary = {
      "alpha", "Beta",  "gamma",        "déjà", "naïve", "日本",   "<b>", "x&y", "\"q\"",
      "delta", "ALPHA", "epsilon-zeta", "über", "a",     "\u3000", "\n",  "..."};
  // The fixed seed makes all 400 rounds repeat exactly.
  std::mt19937 rng(7);
  int highlighted = 0;
  for (int round = 0; round < 400; ++round) {
    std::string text;
    // Texts hold 0 to 39 vocabulary items. The items include markup, multi-byte letters, U+3000, a
    // newline and a run of dots with no word.
    const size_t n = rng() % 40;
    for (size_t i = 0; i < n; ++i) {
      // A leading separator appears in about one text in four, and double spaces in about one gap
      // in five, so both trimming and offsets are exercised.
      if (i > 0 || rng() % 4 == 0) text += rng() % 5 == 0 ? "  " : " ";
      text += vocabulary[rng() % vocabulary.size()];
    }
    SnippetGenerator::TermScores words;
    for (const char* w : {"alpha", "beta", "gamma", "déjà", "日本", "über", "zeta", "y"}) {
      // Weights are 0.25, 0.5, 0.75 or 1.0. Their sums are exact in float, so equal scores really
      // tie and the earliest-fragment rule decides.
      if (rng() % 2 == 0) words[w] = static_cast<Score>(1 + rng() % 4) / 4.0f;
    }
    const size_t max = 1 + rng() % 60;
    Snippet got = generator(words, max).snippet(text);
    Snippet want = reference_snippet(words, max, text);
    ASSERT_EQ(got.fragment, want.fragment) << "text \"" << text << "\" max " << max;
    ASSERT_EQ(got.highlighted, want.highlighted) << "text \"" << text << "\"";
    ASSERT_EQ(got.to_html(), want.to_html());
    // Counts rounds with more than one highlight. The final check asks for over 100 of 400, so
    // that multi-range cases were really covered.
    highlighted += got.highlighted.size() > 1;
  }
  EXPECT_GT(highlighted, 100);
}

// Schema: body (text, default analyzer), title (text, not indexed), count (u64), json (JSON,
// indexed), raw (text, unknown analyzer).
SchemaPtr test_schema() {
  SchemaBuilder b;
  TextOptions indexed;
  indexed.indexing = TextFieldIndexing{};
  b.add_text_field("body", indexed);
  b.add_text_field("title", TextOptions{});
  b.add_field({"count", FieldType::u64(NumericOptions{})});
  JsonObjectOptions json;
  json.indexing = TextFieldIndexing{};
  b.add_field({"json", FieldType::json_object(json)});
  TextOptions unknown;
  // The named analyzer is not registered, so an analyzer lookup for this field fails.
  unknown.indexing = TextFieldIndexing{RecordOption::Basic, true, "no_such_analyzer"};
  b.add_text_field("raw", unknown);
  return std::move(b).build();
}

TEST(CollectSnippetTerms, WeighsTheQueryWordsOfTheFieldByRarity) {
  SchemaPtr schema = test_schema();
  TokenizerManager tokenizers = default_tokenizer_manager();
  // Only text terms of field 0 reach `doc_freq`, deduplicated and in sorted order. The field-1,
  // u64 and bytes terms are never asked.
  const std::vector<Term> terms = {
      Term::from_field_text(0, "rare"),   Term::from_field_text(0, "common"),
      Term::from_field_text(0, "rare"),  // reported twice, asked once
      Term::from_field_text(0, "absent"), Term::from_field_text(1, "other_field"),
      Term::from_field_u64(0, 5),         Term::from_field_bytes(0, std::vector<uint8_t>{'a'}),
  };
  Term invalid = Term::from_field_text(0, "");
  // 0xFF never occurs in valid UTF-8, so this term has no string form and is skipped.
  invalid.append_bytes(std::vector<uint8_t>{0xFF, 0xFE});
  std::vector<Term> all = terms;
  all.push_back(invalid);

  std::vector<std::string> asked;
  DocFreqFn doc_freq = [&](const Term& t) -> Result<uint64_t> {
    std::string text(*t.as_str());
    asked.push_back(text);
    if (text == "rare") return 1;
    if (text == "common") return 99;
    return 0;
  };
  auto g = collect_snippet_terms(*schema, tokenizers, all, doc_freq, 0);
  ASSERT_TRUE(g.has_value()) << g.error().display();
  EXPECT_EQ(asked, (std::vector<std::string>{"absent", "common", "rare"}));
  ASSERT_EQ(g->terms_text().size(), 2u);
  // The weight is 1 / (1 + document frequency): "rare" gets 1/2 and "common" gets 1/100. "absent"
  // has frequency 0 and is left out.
  EXPECT_EQ(g->terms_text().at("rare"), 0.5f);
  EXPECT_EQ(g->terms_text().at("common"), 1.0f / 100.0f);
  EXPECT_EQ(g->max_num_chars(), 150u);
  EXPECT_EQ(g->field(), 0u);
  // The rarer word's fragment wins; a word of no document is not highlighted.
  g->set_max_num_chars(12);
  EXPECT_EQ(g->snippet("common absent words then a rare one").to_html(), "then a <b>rare</b>");

  // No term of the field: a generator without words.
  auto none = collect_snippet_terms(*schema, tokenizers, {}, doc_freq, 0);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->snippet("rare common").to_html(), "");
}

TEST(CollectSnippetTerms, ReportsLookupAndAnalyzerErrors) {
  SchemaPtr schema = test_schema();
  TokenizerManager tokenizers = default_tokenizer_manager();
  DocFreqFn failing = [](const Term&) -> Result<uint64_t> {
    return Error(VantrelError::internal_error("lookup failed"));
  };
  const Term word = Term::from_field_text(0, "word");
  // The lookup's error is passed on unchanged.
  auto e = collect_snippet_terms(*schema, tokenizers, std::span(&word, 1), failing, 0);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().kind(), VantrelError::Kind::InternalError);

  DocFreqFn one = [](const Term&) -> Result<uint64_t> { return 1; };
  struct Case {
    Field field;
    VantrelError::Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {1, VantrelError::Kind::InvalidArgument,
       "No indexing options set for field " + schema->get_field_entry(1).debug()},
      {2, VantrelError::Kind::SchemaError, "\"count\" is not a text field."},
      {4, VantrelError::Kind::InvalidArgument,
       "No Tokenizer found for field " + schema->get_field_entry(4).debug()},
  };
  // Each case fails with no terms at all, so these errors come from checking the field itself.
  // Fields 1, 2 and 4 are title, count and raw, in the order `test_schema` adds them.
  for (const Case& c : cases) {
    auto r = collect_snippet_terms(*schema, tokenizers, {}, one, c.field);
    ASSERT_FALSE(r.has_value()) << c.field;
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().text(), c.text);
  }
  // JSON fields have an analyzer too.
  EXPECT_TRUE(analyzer_for_field(*schema, tokenizers, 3).has_value());
}

TEST(SnippetGenerator, CopiesServeIndependently) {
  SnippetGenerator g = generator({{"alpha", 1.0f}}, 20);
  SnippetGenerator copy = g;
  copy.set_max_num_chars(5);
  // The 16-byte text fits the original's bound of 20. The copy's bound of 5 cuts the fragment
  // after "alpha" (0..5), because "beta" ends at 10.
  EXPECT_EQ(g.snippet("alpha beta gamma").fragment, "alpha beta gamma");
  EXPECT_EQ(copy.snippet("alpha beta gamma").fragment, "alpha");
}

}  // namespace
}  // namespace vantrel
