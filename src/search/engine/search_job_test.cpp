/*
 * Exercises `search_job` end to end over a `SearchTestIndex`. The fixture wires the test index's
 * AppState into an app handle and counts work-started events, and `request` increments the shared
 * counter as a real caller does. The tests cover stale requests, early empty answers, limits,
 * de-duplication of pieces, folder filters, fuzzy matching, escaping, exact-mode edge words and
 * poisoned locks. The last test compares keyword mode on random documents with a brute-force model
 * of prefix edit distance and checks every mark in the snippets.
 */
#include "src/search/engine/search_job.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <set>

#include "engine/common/utf8.h"
#include "engine/common/whitespace.h"
#include "engine/tokenizer/token_filters.h"
#include "engine/tokenizer/tokenizers.h"
#include "src/extract/extract.h"
#include "src/search/engine/search_test_index.h"
#include "src/shell/test_main_loop.h"

namespace folioscan {
namespace {

using test_support::PieceDoc;
using test_support::SearchTestIndex;

class SearchJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The app handle serves the test index's state, and each work-started event it emits bumps the
    // counter.
    app.manage(state);
    app.listen("work-started", [this](const std::string&) { ++work_started; });
  }
  void TearDown() override { app.shutdown(); }

  SearchRequest request(std::string query, std::vector<std::string> folders,
                        std::optional<uint64_t> limit = std::nullopt, bool exact = false) {
    // `fetch_add` returns the old value, so +1 is the value after this request's own increment.
    // Each new request therefore makes every earlier one stale.
    const uint64_t generation = state->search_generation->fetch_add(1) + 1;
    return SearchRequest{std::move(query),         std::move(folders), limit, exact,
                         state->search_generation, generation,         app};
  }
  tl::expected<std::vector<SearchHit>, std::string> run(
      std::string query, std::vector<std::string> folders,
      std::optional<uint64_t> limit = std::nullopt, bool exact = false) {
    return search_job(request(std::move(query), std::move(folders), limit, exact));
  }
  std::vector<std::string> paths(const std::vector<SearchHit>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.file_path);
    return out;
  }

  SearchTestIndex index;
  std::shared_ptr<AppState> state = index.app_state();
  shell::AppHandle app = shell::AppHandle::create("com.folioscan.test");
  int work_started = 0;
};

// 20 → 80 and 79 → 80 hit the cap. 100 → 100 exceeds it, because the limit itself is the floor.
// The max/4 + 1 case saturates to max, so the limit wins.
TEST(KeywordCandidateCount, FourTimesTheLimitWithinTheCap) {
  const std::pair<uint64_t, uint64_t> cases[] = {
      {1, 4},
      {10, 40},
      {20, 80},
      {25, 80},
      {79, 80},
      {100, 100},
      {0, 0},
      {std::numeric_limits<uint64_t>::max(), std::numeric_limits<uint64_t>::max()},
      {std::numeric_limits<uint64_t>::max() / 4 + 1, std::numeric_limits<uint64_t>::max() / 4 + 1},
  };
  for (const auto& [limit, n] : cases) EXPECT_EQ(keyword_candidate_count(limit), n) << limit;
}

TEST_F(SearchJobTest, StaleOnArrivalAnswersNothingAndEmitsNothing) {
  index.commit({{"/cases/a.txt", "lease agreement", {"/cases"}}});
  SearchRequest stale = request("lease", {"/cases"});
  // Incrementing after the request was built makes it stale before it runs.
  state->search_generation->fetch_add(1);
  auto hits = search_job(std::move(stale));
  ASSERT_TRUE(hits);
  EXPECT_TRUE(hits->empty());
  // Delivers the queued events, so the event count can be read.
  shell::testing::pump();
  EXPECT_EQ(work_started, 0);

  auto fresh = run("lease", {"/cases"});
  ASSERT_TRUE(fresh);
  EXPECT_EQ(paths(*fresh), std::vector<std::string>{"/cases/a.txt"});
  shell::testing::pump();
  EXPECT_EQ(work_started, 1);
}

// Each case returns before any query work, yet every case still emits work-started.
TEST_F(SearchJobTest, EmptyAnswersWithoutQueryWork) {
  index.commit({{"/cases/a.txt", "lease \"agreement\"", {"/cases"}}});
  struct Case {
    std::string query;
    std::vector<std::string> folders;
    std::optional<uint64_t> limit;
    bool exact;
  };
  const Case cases[] = {
      {"lease", {}, std::nullopt, false},    {"lease", {"/cases"}, 0, false},
      {"lease", {}, std::nullopt, true},     {R"( "" " " )", {"/cases"}, std::nullopt, false},
      {"", {"/cases"}, std::nullopt, false}, {"", {"/cases"}, std::nullopt, true},
  };
  for (const auto& c : cases) {
    auto hits = run(c.query, c.folders, c.limit, c.exact);
    ASSERT_TRUE(hits) << c.query;
    EXPECT_TRUE(hits->empty()) << c.query;
  }
  shell::testing::pump();
  EXPECT_EQ(work_started, static_cast<int>(std::size(cases)));
}

TEST_F(SearchJobTest, PunctuationOnlyAsksForAKeyword) {
  index.commit({{"/cases/a.txt", "lease!!!", {"/cases"}}});
  // Keyword mode finds no word in "!!!", while exact mode matches the text itself.
  auto hits = run("!!!", {"/cases"});
  ASSERT_FALSE(hits);
  EXPECT_EQ(hits.error(), "Enter a keyword to search.");
  // In exact mode punctuation is searchable.
  auto exact = run("!!!", {"/cases"}, std::nullopt, true);
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(paths(*exact), std::vector<std::string>{"/cases/a.txt"});
}

// A limit of 39 asks for 80 candidates, enough for 39 of the 40 files. A huge limit saturates the
// candidate count and returns all 40.
TEST_F(SearchJobTest, LimitsAndCandidateCount) {
  std::vector<PieceDoc> docs;
  for (int i = 0; i < 40; ++i) {
    docs.push_back(
        {"/cases/f" + std::to_string(i) + ".txt", "the contract " + std::to_string(i), {"/cases"}});
  }
  index.commit(docs);
  EXPECT_EQ(run("contract", {"/cases"})->size(), 25u);
  EXPECT_EQ(run("contract", {"/cases"}, 3)->size(), 3u);
  EXPECT_EQ(run("contract", {"/cases"}, 39)->size(), 39u);
  EXPECT_EQ(run("contract", {"/cases"}, std::numeric_limits<uint64_t>::max())->size(), 40u);
  EXPECT_EQ(run("contract", {"/cases"}, std::numeric_limits<uint64_t>::max() / 2)->size(), 40u);
}

// long.txt is stored as three pieces under one path, and only its best piece is shown. The file
// whose name also holds both words ranks first.
TEST_F(SearchJobTest, PiecesOfOneFileShowOnceAsTheBestPiece) {
  index.commit({{"/cases/long.txt", "deposit", {"/cases"}},
                {"/cases/long.txt", "deposit and refund", {"/cases"}},
                {"/cases/long.txt", "refund", {"/cases"}},
                {"/cases/deposit refund.txt", "deposit refund", {"/cases"}},
                {"/cases/other.txt", "nothing", {"/cases"}}});
  auto hits = run("deposit refund", {"/cases"});
  ASSERT_TRUE(hits) << hits.error();
  // Words found in the text and in the file name count twice.
  EXPECT_EQ(paths(*hits),
            (std::vector<std::string>{"/cases/deposit refund.txt", "/cases/long.txt"}));
  EXPECT_EQ((*hits)[0].snippet, "<mark>deposit</mark> <mark>refund</mark>");
  EXPECT_EQ((*hits)[0].file_name, "deposit refund.txt");
  EXPECT_EQ((*hits)[0].parent_folder, "/cases");
  EXPECT_EQ((*hits)[1].snippet, "<mark>deposit</mark> and <mark>refund</mark>");
}

TEST_F(SearchJobTest, FolderFilterAndLiteralQuote) {
  index.commit({{"/docs/case/a.txt", "witness said \"yes\"", {"/docs", "/docs/case"}},
                {"/docs/b.txt", "witness statement", {"/docs"}},
                {"/elsewhere/c.txt", "witness \"quoted\"", {"/elsewhere"}}});
  // Root values are matched whole: "/doc" and "/docs/" match none of them.
  EXPECT_EQ(paths(*run("witness", {"/docs/case"})), std::vector<std::string>{"/docs/case/a.txt"});
  // Two root values make a's root field longer, so its folder term scores lower.
  EXPECT_EQ(paths(*run("witness", {"/docs"})),
            (std::vector<std::string>{"/docs/b.txt", "/docs/case/a.txt"}));
  EXPECT_TRUE(run("witness", {"/doc"})->empty());
  EXPECT_TRUE(run("witness", {"/docs/"})->empty());
  EXPECT_EQ(paths(*run("witness", {"/elsewhere", "/docs/case"})).size(), 2u);
  // An escaped quote requires a piece holding a double quote.
  EXPECT_EQ(paths(*run(R"(witness \")", {"/docs"})), std::vector<std::string>{"/docs/case/a.txt"});
  EXPECT_EQ(paths(*run(R"(\")", {"/docs", "/elsewhere"})).size(), 2u);
}

// Edits count code points, not bytes: "cafe" is one substitution from "café". "MÜLER" lower-cases
// to "müler", which is one insertion from "müller". "cafeteria" matches "cafe" as a prefix.
TEST_F(SearchJobTest, FuzzyMatchingCountsCodePoints) {
  index.commit({{"/cases/menu.txt", "Café au lait", {"/cases"}},
                {"/cases/name.txt", "Herr Müller", {"/cases"}},
                {"/cases/ascii.txt", "cafeteria", {"/cases"}}});
  EXPECT_EQ(paths(*run("cafe", {"/cases"})),
            (std::vector<std::string>{"/cases/menu.txt", "/cases/ascii.txt"}));
  EXPECT_EQ(paths(*run("muller", {"/cases"})), std::vector<std::string>{"/cases/name.txt"});
  EXPECT_EQ(paths(*run("MÜLER", {"/cases"})), std::vector<std::string>{"/cases/name.txt"});
  auto hits = run("cafe", {"/cases"});
  EXPECT_EQ((*hits)[0].snippet, "<mark>Café</mark> au lait");
}

// A one-letter word is one edit from the empty start of every word: every file with a word in
// its text or its name is a hit, those with both first, and every word of a snippet is marked.
TEST_F(SearchJobTest, OneLetterWordsFindEveryFileWithAWord) {
  // The files "---" and "()" have no letter or digit in their name or text. "/cases/-.md" is named
  // in the second commit and is not among the expected hits.
  index.commit({{"/cases/lease.txt", "The lease, signed.", {"/cases"}},
                {"/cases/---", "", {"/cases"}},
                {"/cases/()", "!!! ---", {"/cases"}},
                {"/cases/-.md", "", {"/cases"}}});
  index.commit({{"/cases/日本.txt", "語 日本", {"/cases"}}, {"/cases/x", "y", {"/cases"}}},
               {"/cases/-.md"});
  // Each typed word has one letter, so every query matches any token. Hence all three queries give
  // the same hits and snippets.
  for (const std::string typed : {"q", "a Z 7", "é 日"}) {
    auto hits = run(typed, {"/cases"});
    ASSERT_TRUE(hits) << typed << ": " << hits.error();
    EXPECT_EQ(paths(*hits),
              (std::vector<std::string>{"/cases/lease.txt", "/cases/日本.txt", "/cases/x"}))
        << typed;
    ASSERT_EQ(hits->size(), 3u);
    // The fragment ends with its last marked word.
    EXPECT_EQ((*hits)[0].snippet, "<mark>The</mark> <mark>lease</mark>, <mark>signed</mark>")
        << typed;
    EXPECT_EQ((*hits)[1].snippet, "<mark>語</mark> <mark>日本</mark>") << typed;
    EXPECT_EQ((*hits)[2].snippet, "<mark>y</mark>") << typed;
  }
}

// Snippets are escaped text with <mark> and </mark> as the only tags.
void expect_text_and_marks_only(const std::string& html) {
  std::string rest = html;
  size_t depth = 0;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest.compare(i, 6, "<mark>") == 0) {
      EXPECT_EQ(depth++, 0u) << html;
      // Skips the rest of the tag, and the loop's increment moves past its last character.
      i += 5;
    } else if (rest.compare(i, 7, "</mark>") == 0) {
      EXPECT_EQ(depth--, 1u) << html;
      i += 6;
    } else {
      EXPECT_NE(rest[i], '<') << html;
      EXPECT_NE(rest[i], '>') << html;
    }
  }
  EXPECT_EQ(depth, 0u) << html;
}

TEST_F(SearchJobTest, HostileTextComesBackEscaped) {
  const std::string body =
      "<b>bold</b> <script>alert('x')</script> \"q\" </mark> & <mark>evil</mark>";
  // The file name holds markup too, and it comes back raw.
  index.commit({{"/cases/<b>name<b> \"x\" & co.txt", body, {"/cases"}}});
  auto hits = run("script evil bold", {"/cases"});
  ASSERT_TRUE(hits) << hits.error();
  ASSERT_EQ(hits->size(), 1u);
  const SearchHit& hit = (*hits)[0];
  EXPECT_EQ(hit.file_name, "<b>name<b> \"x\" & co.txt");  // set as text by the page
  // Document tags and the document's own mark tags come back as entities, and the apostrophe is
  // written as &#x27;.
  EXPECT_EQ(hit.snippet,
            "&lt;b&gt;<mark>bold</mark>&lt;/b&gt; &lt;<mark>script</mark>&gt;alert(&#x27;x&#x27;)"
            "&lt;/<mark>script</mark>&gt; &quot;q&quot; &lt;/mark&gt; &amp; "
            "&lt;mark&gt;<mark>evil</mark>&lt;/mark");  // the fragment ends with its last token
  expect_text_and_marks_only(hit.snippet);

  // In exact mode the marked span is the escaped needle.
  auto exact = run("<script>", {"/cases"}, std::nullopt, true);
  ASSERT_TRUE(exact) << exact.error();
  ASSERT_EQ(exact->size(), 1u);
  expect_text_and_marks_only((*exact)[0].snippet);
  EXPECT_NE((*exact)[0].snippet.find("<mark>&lt;script&gt;</mark>"), std::string::npos);
}

TEST_F(SearchJobTest, ExactModeFindsEdgeWordsInsideLongerWords) {
  // a.txt holds CR LF while the needle "contract.\nSigned" holds LF, and a.txt is still found.
  index.commit({{"/cases/a.txt", "Claim for breach of contract.\r\nSigned.", {"/cases"}},
                {"/cases/b.txt", "breach of duty", {"/cases"}}});
  for (const std::string needle : {"ontract", "breach of contr", "contract.\nSigned", "h of c"}) {
    auto hits = run(needle, {"/cases"}, std::nullopt, true);
    ASSERT_TRUE(hits) << hits.error();
    EXPECT_EQ(paths(*hits), std::vector<std::string>{"/cases/a.txt"}) << needle;
  }
  // With a trailing space "of" is an inner word, which both files hold.
  EXPECT_EQ(run("breach of ", {"/cases"}, std::nullopt, true)->size(), 2u);
}

TEST_F(SearchJobTest, PoisonedLocksAnswerTheirText) {
  index.commit({{"/cases/a.txt", "lease", {"/cases"}}});
  {
    // An exception thrown while the index guard is held poisons the index lock only, as the
    // assertion below checks.
    auto engine = state->engine.lock();
    try {
      auto guard = (*engine)->index->lock();
      throw std::runtime_error("failed");
    } catch (const std::runtime_error&) {
    }
  }
  ASSERT_FALSE(state->engine.is_poisoned());
  for (bool exact : {false, true}) {
    auto hits = run("lease", {"/cases"}, std::nullopt, exact);
    ASSERT_FALSE(hits);
    EXPECT_EQ(hits.error(), "poisoned lock: another task failed inside");
  }
  // Now the engine lock is poisoned too, and keyword mode answers its text.
  try {
    auto engine = state->engine.lock();
    throw std::runtime_error("failed");
  } catch (const std::runtime_error&) {
  }
  auto hits = run("lease", {"/cases"});
  ASSERT_FALSE(hits);
  EXPECT_EQ(hits.error(), "poisoned lock: another task failed inside");
}

// ---------------------------------------------------------------------------------------------
// Keyword mode against a model: a document matches when every query word has a token in the text
// or the file name some prefix of which is within one edit (code points, neighbour swap = 1).

std::u32string code_points(std::string_view text) {
  // An invalid byte becomes U+FFFD and the walk moves on by one byte, so the decode always
  // advances.
  std::u32string out;
  for (size_t i = 0; i < text.size();) {
    auto d = vantrel::utf8::decode(text, i);
    out.push_back(d.valid ? d.code_point : U'\uFFFD');
    i += d.valid ? d.len : 1;
  }
  return out;
}
std::string utf8_of(std::u32string_view cps) {
  std::string out;
  for (char32_t c : cps) vantrel::utf8::append(c, out);
  return out;
}

// Whether some prefix of `token` is within one edit of `word` (restricted edit distance: a
// swapped pair is not edited again). Row i of the table holds the distances between word[0, i)
// and every prefix of the token, so the last row answers for all prefixes at once.
bool model_accepts(std::u32string_view word, std::u32string_view token) {
  // Row 0 holds the distance from the empty word to each token prefix. Column 0 holds the cost of
  // deleting word letters. A one-letter word has at(1, 0) = 1 and so accepts every token, even
  // against its empty prefix.
  const size_t cols = token.size() + 1;
  std::vector<size_t> d((word.size() + 1) * cols);
  auto at = [&](size_t i, size_t j) -> size_t& { return d[i * cols + j]; };
  for (size_t i = 0; i <= word.size(); ++i) at(i, 0) = i;
  for (size_t j = 0; j <= token.size(); ++j) at(0, j) = j;
  for (size_t i = 1; i <= word.size(); ++i) {
    for (size_t j = 1; j <= token.size(); ++j) {
      const size_t cost = word[i - 1] == token[j - 1] ? 0 : 1;
      at(i, j) = std::min({at(i - 1, j) + 1, at(i, j - 1) + 1, at(i - 1, j - 1) + cost});
      // A swapped neighbour pair costs one edit measured from two rows and two columns back.
      if (i > 1 && j > 1 && word[i - 1] == token[j - 2] && word[i - 2] == token[j - 1]) {
        at(i, j) = std::min(at(i, j), at(i - 2, j - 2) + 1);
      }
    }
  }
  // The last row gives the word's distance to each token prefix. For "cafe" and "cafeteria", at(4,
  // 4) = 0.
  for (size_t j = 0; j <= token.size(); ++j) {
    if (at(word.size(), j) <= 1) return true;
  }
  return false;
}

// Lower-cased runs of letters and digits: the default analyzer's tokens.
std::vector<std::u32string> model_tokens(std::string_view text) {
  std::vector<std::u32string> out;
  std::u32string current;
  // Any code point that is neither a letter nor a digit ends the current token, and a token still
  // open at the end is kept below.
  for (char32_t c : code_points(text)) {
    if (vantrel::is_alphanumeric(c)) {
      current.push_back(c);
    } else if (!current.empty()) {
      out.push_back(code_points(vantrel::to_lowercase(utf8_of(current))));
      current.clear();
    }
  }
  if (!current.empty()) out.push_back(code_points(vantrel::to_lowercase(utf8_of(current))));
  return out;
}

std::string unescape(std::string_view html) {
  std::string out;
  // Reverses the entities that the snippet tests above show in escaped output.
  const std::pair<std::string_view, char> entities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#x27;", '\''}};
  for (size_t i = 0; i < html.size();) {
    bool replaced = false;
    for (const auto& [entity, c] : entities) {
      if (html.substr(i).starts_with(entity)) {
        out.push_back(c);
        i += entity.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back(html[i++]);
  }
  return out;
}

// The same letter as a Word file, a legacy Word file and a PDF, extracted as the indexing run
// extracts them: each is found by the words it shows, whatever its runs or references.
TEST_F(SearchJobTest, TheLetterIsFoundInEveryFormat) {
  std::vector<PieceDoc> docs;
  for (const char* name : {"letter.doc", "letter.docx", "letter.pdf"}) {
    const ExtractionOutcome outcome = extract_text(test_support::extract_fixtures() / name);
    ASSERT_TRUE(outcome.is_text()) << name;
    // Whitespace is trimmed as the indexing run would trim the extracted text.
    docs.push_back({std::string("/letters/") + name,
                    std::string(vantrel::trim_whitespace(outcome.text)),
                    {"/letters"}});
  }
  index.commit(docs);
  const std::vector<std::string> all = {"/letters/letter.doc", "/letters/letter.docx",
                                        "/letters/letter.pdf"};
  for (const auto& [query, exact] :
       std::vector<std::pair<std::string, bool>>{{"Hello", false},
                                                 {"R&D", false},
                                                 {"Hello", true},
                                                 {"Fish & Chips", true},
                                                 {"R&D", true},
                                                 {"Hello R&D.", true}}) {
    auto hits = run(query, {"/letters"}, std::nullopt, exact);
    ASSERT_TRUE(hits) << hits.error();
    auto found = paths(*hits);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, all) << query << (exact ? " (exact)" : "");
  }
}

TEST_F(SearchJobTest, KeywordModeMatchesTheModel) {
  const std::vector<std::string> vocabulary = {
      "contract", "lease",   "tenant", "deposit", "breach",  "witness", "café",    "müller",
      "straße",   "naïve",   "façade", "zürich",  "crème",   "łódź",    "ελλάδα",  "日本",
      "notice",   "damages", "court",  "appeal",  "hearing", "exhibit", "invoice", "Größe",
      "ÆRØ",      "clause",  "party",  "parties", "rent",    "rental",  "signed",  "claim"};
  const std::u32string letters = U"abcdeilnorstuéüßøłαλ";
  // A fixed seed makes the documents and queries the same on every run.
  std::mt19937 rng(42);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };

  struct Doc {
    std::string path, body;
    std::vector<std::string> roots;
    std::vector<std::u32string> body_tokens, all_tokens;  // all: body and file name
  };
  std::vector<Doc> docs;
  std::vector<PieceDoc> batch;
  for (int i = 0; i < 120; ++i) {
    std::string body;
    const size_t words = 3 + pick(12);
    for (size_t w = 0; w < words; ++w) {
      if (w > 0) body += pick(5) == 0 ? ", " : " ";
      body += vocabulary[pick(vocabulary.size())];
    }
    const std::string name =
        vocabulary[pick(vocabulary.size())] + "-" + std::to_string(i) + (pick(2) ? ".txt" : ".md");
    const bool inner = pick(3) == 0;
    // About one file in three lies in /m/sub and carries both roots, so it passes either folder
    // filter.
    Doc doc{(inner ? "/m/sub/" : "/m/") + name, body,
            inner ? std::vector<std::string>{"/m", "/m/sub"} : std::vector<std::string>{"/m"},
            model_tokens(body), model_tokens(body)};
    for (auto& t : model_tokens(name)) doc.all_tokens.push_back(t);
    batch.push_back({doc.path, doc.body, doc.roots});
    docs.push_back(doc);
    // Committing in batches of 40 spreads the 120 documents over three segments.
    if (batch.size() == 40) {  // several segments
      index.commit(batch);
      batch.clear();
    }
  }

  auto mutate = [&](std::u32string w) -> std::u32string {
    switch (pick(7)) {
      case 0:  // substitution
        w[pick(w.size())] = letters[pick(letters.size())];
        return w;
      case 1:  // insertion
        w.insert(w.begin() + static_cast<long>(pick(w.size() + 1)), letters[pick(letters.size())]);
        return w;
      case 2:  // deletion
        // Deletion and swap leave words of two or fewer letters unchanged.
        if (w.size() > 2) w.erase(w.begin() + static_cast<long>(pick(w.size())));
        return w;
      case 3:  // neighbour swap
        if (w.size() > 2) {
          const size_t at = pick(w.size() - 1);
          std::swap(w[at], w[at + 1]);
        }
        return w;
      case 4:  // prefix
        return w.substr(0, std::min(w.size(), 2 + pick(3)));
      // Two edits often take the word out of reach, which gives the test misses as well as hits.
      case 5:  // two edits: mostly misses
        w[pick(w.size())] = letters[pick(letters.size())];
        w.insert(w.begin() + static_cast<long>(pick(w.size() + 1)), letters[pick(letters.size())]);
        return w;
      default:
        return w;
    }
  };

  int checked_hits = 0;
  for (int q = 0; q < 40; ++q) {
    std::vector<std::u32string> words;
    std::string typed;
    const size_t count = 1 + pick(2);
    for (size_t k = 0; k < count; ++k) {
      const std::u32string base =
          code_points(vantrel::to_lowercase(vocabulary[pick(vocabulary.size())]));
      std::u32string word = mutate(base);
      words.push_back(word);
      if (k > 0) typed += " ";
      typed += utf8_of(word);
    }
    const std::string folder = pick(4) == 0 ? "/m/sub" : "/m";

    std::set<std::string> expected;
    for (const Doc& doc : docs) {
      if (std::find(doc.roots.begin(), doc.roots.end(), folder) == doc.roots.end()) continue;
      const auto& tokens = doc.all_tokens;
      const bool all = std::all_of(words.begin(), words.end(), [&](const std::u32string& w) {
        return std::any_of(tokens.begin(), tokens.end(),
                           [&](const std::u32string& t) { return model_accepts(w, t); });
      });
      if (all) expected.insert(doc.path);
    }

    // A limit of 1000 asks for 1000 candidates, more than the 120 files, so every match comes back
    // and the sets can be compared whole.
    auto hits = run(typed, {folder}, 1000);
    ASSERT_TRUE(hits) << typed << ": " << hits.error();
    std::set<std::string> got;
    for (const auto& h : *hits) got.insert(h.file_path);
    ASSERT_EQ(got.size(), hits->size()) << "each file once";
    EXPECT_EQ(got, expected) << "query " << typed << " in " << folder;

    // Marks are exactly the fragment's accepted tokens.
    for (const SearchHit& hit : *hits) {
      expect_text_and_marks_only(hit.snippet);
      const auto body_of = std::find_if(docs.begin(), docs.end(),
                                        [&](const Doc& d) { return d.path == hit.file_path; });
      const auto& body_tokens = body_of->body_tokens;
      const bool body_accepts = std::any_of(body_tokens.begin(), body_tokens.end(), [&](auto& t) {
        return std::any_of(words.begin(), words.end(),
                           [&](auto& w) { return model_accepts(w, t); });
      });
      // A file found only by its name has no accepted body token and gets an empty snippet.
      EXPECT_EQ(hit.snippet.empty(), !body_accepts) << hit.file_path;
      size_t pos = 0;
      while (pos < hit.snippet.size()) {
        const size_t open = hit.snippet.find("<mark>", pos);
        // The text before the next mark, or the rest of the snippet when no mark is left, must
        // hold no token that any word accepts.
        const std::string plain =
            unescape(hit.snippet.substr(pos, open == std::string::npos ? open : open - pos));
        for (const auto& t : model_tokens(plain)) {
          for (const auto& w : words) {
            EXPECT_FALSE(model_accepts(w, t)) << "unmarked " << utf8_of(t) << " in " << hit.snippet;
          }
        }
        if (open == std::string::npos) break;
        const size_t close = hit.snippet.find("</mark>", open);
        ASSERT_NE(close, std::string::npos);
        const std::string marked = unescape(hit.snippet.substr(open + 6, close - open - 6));
        const auto mark_tokens = model_tokens(marked);
        // Each mark covers exactly one token, and some query word must accept it.
        ASSERT_EQ(mark_tokens.size(), 1u) << marked;
        EXPECT_TRUE(std::any_of(words.begin(), words.end(),
                                [&](auto& w) { return model_accepts(w, mark_tokens[0]); }))
            << "marked " << marked;
        ++checked_hits;
        pos = close + 7;
      }
    }
  }
  // Guards against a seed whose queries find too little to test the marks.
  EXPECT_GT(checked_hits, 100) << "the queries found enough to check";
}

}  // namespace
}  // namespace folioscan
