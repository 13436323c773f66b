/*
 * Tests the query language: how typed text splits into phrases, how line breaks are normalized,
 * and which engine queries keyword and exact mode build from it. Most checks compare a built
 * query's `debug()` text with a string that `QueryText` writes out from the field ids of a
 * `SearchTestIndex`. Keyword mode puts each word under a Must of two fuzzy Should clauses, one for
 * the body and one for the file name, and puts all of that under a Must beside the folder filter.
 * Exact mode puts plain term clauses for its required words beside the filter, all at one level.
 */
#include "src/search/engine/query_language.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/search/engine/search_test_index.h"

namespace folioscan {
namespace {

using test_support::SearchTestIndex;

// Quotes split phrases and keep the spaces inside them, so an unclosed opening quote runs to the
// end ("open phrase"). A quote in the middle of a word splits it ("un", "closed"). Empty and blank
// phrases are dropped. Unicode spaces such as U+00A0 and U+3000 are trimmed like ASCII ones.
TEST(ParseQueryPhrases, QuotesSplitAndBackslashesEscape) {
  struct Case {
    std::string query;
    std::vector<std::string> phrases;
  };
  // Backslash escapes only a quote or a backslash: `a\\b` gives a\b and `\"` gives a quote. A
  // backslash before any other character, or at the end, stays as typed, as `a\b`, `word\` and
  // `\é` show.
  const Case cases[] = {
      {R"(contract "breach" of\"duty)", {"contract", "breach", "of\"duty"}},
      {R"( "" "  "  " )", {}},
      {"", {}},
      {R"(word\)", {"word\\"}},
      {R"(a\b)", {"a\\b"}},
      {R"(a\\b)", {"a\\b"}},
      {R"(\")", {"\""}},
      {R"(un"closed)", {"un", "closed"}},
      {R"("open phrase)", {"open phrase"}},
      {"\u00a0 Müller\u3000\t\n", {"Müller"}},
      {R"(\é)", {"\\é"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_query_phrases(c.query), c.phrases) << c.query;
}

// A CR LF pair becomes one LF and a lone CR becomes LF. So "a\r\r\nb" gives "a\n\nb": the first CR
// stands alone, and the CR LF after it is one break.
TEST(NormalizeLineBreaks, CrLfAndLoneCrBecomeLf) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\r\nb", "a\nb"}, {"a\rb", "a\nb"},     {"a\r\r\nb", "a\n\nb"},
      {"\n\r", "\n\n"},   {"a\nb\n", "a\nb\n"}, {"\r", "\n"},
      {"", ""},           {"é\r\n€", "é\n€"},   {"x\r\n\r\ny", "x\n\ny"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_line_breaks(in), out);
  // Both inputs give "one\ntwo\nthree", whichever line carries the CR.
  EXPECT_EQ(normalize_line_breaks("one\ntwo\r\nthree"), normalize_line_breaks("one\r\ntwo\nthree"));
}

// Expected debug texts, written out from the query shapes.
class QueryText {
 public:
  // Keeps a copy of the index's field ids, so the expected texts name the same fields as the built
  // query.
  explicit QueryText(const IndexFields& f) : f_(f) {}
  // Texts appear quoted, with quotes and backslashes escaped.
  static std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
      // Used by `term` only; `fuzzy` writes its text between quotes as it is.
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  }
  static std::string term(uint32_t field, std::string_view text) {
    return fmt::format("TermQuery(Term(field={}, type=Str, {}))", field, quoted(text));
  }
  // Distance 1, a swap costing one edit, prefix matching: the same rule the snippet automata in
  // search_job.cpp use.
  static std::string fuzzy(uint32_t field, std::string_view text) {
    // `{{` and `}}` are fmt's escapes for literal braces.
    return fmt::format(
        "FuzzyTermQuery {{ term: Term(field={}, type=Str, \"{}\"), distance: 1, "
        "transposition_cost_one: true, prefix: true }}",
        field, text);
  }
  // Each pair is (occurrence, subquery text); an empty list gives "BooleanQuery { subqueries: []
  // }".
  static std::string boolean(const std::vector<std::pair<std::string, std::string>>& clauses) {
    std::string out = "BooleanQuery { subqueries: [";
    for (size_t i = 0; i < clauses.size(); ++i) {
      if (i > 0) out += ", ";
      out += "(" + clauses[i].first + ", " + clauses[i].second + ")";
    }
    return out + "] }";
  }
  // One Should term per folder on the root field, so a document in any one of the folders passes.
  std::string filter(const std::vector<std::string>& folders) const {
    std::vector<std::pair<std::string, std::string>> clauses;
    for (const auto& folder : folders) clauses.emplace_back("Should", term(f_.root, folder));
    return boolean(clauses);
  }
  // For words {"x"} and folder {"/cases"} this gives Boolean[Must Boolean[Must Boolean[Should
  // fuzzy(body,x), Should fuzzy(name,x)]], Must filter]. The word clauses are nested one level
  // below the filter.
  std::string keyword(const std::vector<std::string>& words, bool quote,
                      const std::vector<std::string>& folders) const {
    std::vector<std::pair<std::string, std::string>> clauses;
    for (const auto& w : words) {
      clauses.emplace_back(
          "Must", boolean({{"Should", fuzzy(f_.body, w)}, {"Should", fuzzy(f_.file_name, w)}}));
    }
    // A quote typed in the query requires documents whose has_quote field holds "1".
    if (quote) clauses.emplace_back("Must", term(f_.has_quote, "1"));
    return boolean({{"Must", boolean(clauses)}, {"Must", filter(folders)}});
  }
  // Unlike keyword mode, the word clauses and the filter sit at one level, and the words are exact
  // terms, not fuzzy ones.
  std::string exact(const std::vector<std::string>& words,
                    const std::vector<std::string>& folders) const {
    std::vector<std::pair<std::string, std::string>> clauses;
    for (const auto& w : words) {
      clauses.emplace_back(
          "Must", boolean({{"Should", term(f_.body, w)}, {"Should", term(f_.file_name, w)}}));
    }
    clauses.emplace_back("Must", filter(folders));
    return boolean(clauses);
  }

 private:
  IndexFields f_;
};

// Words are lower-cased and split at punctuation, so `of\"duty` yields "of" and "duty" plus the
// quote clause. A lone `\"` yields the quote clause and no word. Without RepeatedWords::Collapsed,
// a repeated word stays two clauses.
TEST(BuildKeywordQuery, ShapesFromTypedQueries) {
  SearchTestIndex index;
  const QueryText q(index.fields());
  const std::vector<std::string> one{"/cases"};
  struct Case {
    std::string typed;
    std::vector<std::string> words;
    bool quote;
  };
  const Case cases[] = {
      {R"(contract "breach" of\"duty)", {"contract", "breach", "of", "duty"}, true},
      {R"(\")", {}, true},
      {"lease lease", {"lease", "lease"}, false},
      {R"(a\b)", {"a", "b"}, false},
      {R"(word\)", {"word"}, false},
      {"Müller GmbH", {"müller", "gmbh"}, false},
      {"§ 247(b)", {"247", "b"}, false},
  };
  for (const auto& c : cases) {
    auto built =
        build_keyword_query(*index.index(), index.fields(), parse_query_phrases(c.typed), one);
    // `built.error()` is only streamed when the assertion fails, so it is never read from a
    // success.
    ASSERT_TRUE(built) << c.typed << ": " << built.error();
    EXPECT_EQ((*built)->debug(), q.keyword(c.words, c.quote, one)) << c.typed;
  }
  // The second folder holds a space and quotes, which checks that the filter's terms are written
  // escaped.
  const std::vector<std::string> two{"/cases", "/cases/old \"q\""};
  auto filtered =
      build_keyword_query(*index.index(), index.fields(), parse_query_phrases("x"), two);
  ASSERT_TRUE(filtered);
  EXPECT_EQ((*filtered)->debug(), q.keyword({"x"}, false, two));
}

// With RepeatedWords::Collapsed, a repeated word becomes one RepeatedClauseQuery that counts its
// repeats. Clauses keep the order in which each word first appeared.
TEST(BuildKeywordQuery, CollapsedOneLetterWordsBecomeOneCountedClause) {
  SearchTestIndex index;
  const QueryText q(index.fields());
  const std::vector<std::string> one{"/cases"};
  const uint32_t body = index.fields().body, name = index.fields().file_name;
  // The word's two fuzzy Should clauses, over the body and over the file name.
  auto either = [&](const std::string& w) {
    return QueryText::boolean(
        {{"Should", QueryText::fuzzy(body, w)}, {"Should", QueryText::fuzzy(name, w)}});
  };
  auto built = build_keyword_query(*index.index(), index.fields(),
                                   parse_query_phrases("lease A b lease a 7 ab é"), one,
                                   RepeatedWords::Collapsed);
  ASSERT_TRUE(built) << built.error();
  // "a" (typed twice), "b", "7" and "é" are one clause counted 5 times, where "a" came first.
  const std::string words = QueryText::boolean(
      {{"Must", "RepeatedClauseQuery { times: 2, clause: " + either("lease") + " }"},
       {"Must", "RepeatedClauseQuery { times: 5, clause: " + either("a") + " }"},
       {"Must", either("ab")}});
  EXPECT_EQ((*built)->debug(), QueryText::boolean({{"Must", words}, {"Must", q.filter(one)}}));
}

// Text with no letter or digit leaves no word after analysis, and that includes the empty query.
// In that case the builder fails with the page's prompt instead of building an empty query.
TEST(BuildKeywordQuery, NothingSearchableAsksForAKeyword) {
  SearchTestIndex index;
  const std::vector<std::string> folders{"/cases"};
  for (const std::string typed : {"!!!", "  - ", R"(\\)", ""}) {
    auto built =
        build_keyword_query(*index.index(), index.fields(), parse_query_phrases(typed), folders);
    ASSERT_FALSE(built) << typed;
    EXPECT_EQ(built.error(), "Enter a keyword to search.");
  }
}

// Only words with needle characters on both sides are required, since an edge word may be the end
// or the start of a longer word. In "breach of contr" only "of" is inner. In "(a)(1)" both a and 1
// sit between brackets. In "Fish & Chips" both words touch the edges, which leaves only the folder
// filter.
TEST(BuildExactQuery, RequiresOnlyWordsWithNeedleCharactersOnBothSides) {
  SearchTestIndex index;
  const QueryText q(index.fields());
  const std::vector<std::string> folders{"/cases"};
  struct Case {
    std::string needle;
    std::vector<std::string> required;
  };
  const Case cases[] = {
      {"ontract", {}},      {"breach of contr", {"of"}},      {"§ 247(b)", {"247", "b"}},
      {"Fish & Chips", {}}, {"(a)(1)", {"a", "1"}},           {" ", {}},
      {"!!!", {}},          {"the Lease, signed", {"lease"}}, {"a\nb\nc", {"b"}},
  };
  for (const auto& c : cases) {
    auto built = build_exact_query(*index.index(), index.fields(), c.needle, folders);
    ASSERT_TRUE(built) << c.needle;
    EXPECT_EQ((*built)->debug(), q.exact(c.required, folders)) << c.needle;
  }
}

// Edge words of a needle may be parts of longer words: the candidate query must still find the
// documents that hold the typed text.
TEST(BuildExactQuery, DocumentsHoldingTheNeedleAreCandidates) {
  // c.txt holds the same text but lies in another folder, so the filter alone keeps it out of
  // every count.
  SearchTestIndex index;
  index.commit({{"/cases/a.txt", "Claim for breach of contract, filed.", {"/cases"}},
                {"/cases/b.txt", "Nothing relevant here.", {"/cases"}},
                {"/other/c.txt", "breach of contract elsewhere", {"/other"}}});
  auto searcher = index.searcher();
  ASSERT_TRUE(searcher);
  const std::vector<std::string> folders{"/cases"};
  // Needles with an inner word keep b.txt out; edge-only ones leave the folder filter alone.
  const std::pair<std::string, uint64_t> cases[] = {
      {"ontract", 2}, {"breach of contr", 1}, {"ach of cont", 1}, {"of", 2}, {"h of c", 1}};
  for (const auto& [needle, candidates] : cases) {
    auto built = build_exact_query(*index.index(), index.fields(), needle, folders);
    ASSERT_TRUE(built);
    auto count = (*built)->count(*searcher);
    ASSERT_TRUE(count) << count.error().display();
    EXPECT_EQ(*count, candidates) << needle;
  }
  // Only the folder filter: every document of the ticked folder.
  auto all = build_exact_query(*index.index(), index.fields(), "&", folders);
  ASSERT_TRUE(all);
  EXPECT_EQ((*all)->count(*searcher).value(), 2u);
}

}  // namespace
}  // namespace folioscan
