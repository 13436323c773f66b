// Exact-mode search over a real index: hits against a plain-scan oracle of the extracted texts,
// the snippet cut, hostile texts and names, de-duplication by path, deletes, limits and staleness.
#include "src/search/engine/exact_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <set>

#include "engine/common/whitespace.h"
#include "engine/indexer/index_writer.h"
#include "engine/indexer/merge_policy.h"
#include "engine/reader/index_reader.h"
#include "src/extract/extract.h"
#include "src/search/engine/index_documents.h"
#include "src/search/engine/query_language.h"
#include "src/search/engine/search_test_index.h"
#include "src/setup.h"
#include "src/test_temp_folder.h"

namespace folioscan {
namespace {

namespace fs = std::filesystem;

// ---- Pure helpers ------------------------------------------------------------------------------

TEST(CollapseWhitespace, SeparatorRunsBecomeOneSpaceBetweenCharacters) {
  struct Case {
    const char* text;
    const char* collapsed;
  };
  // Traced for "\t a\n\nb \r": the leading tab is dropped because nothing has been copied yet. The
  // space is a character, so it is copied. The LF pair sets one pending separator before 'b'. The
  // trailing space is copied, and the final CR sets a separator that no character follows, so
  // nothing is added. The result is " a b ".
  const Case cases[] = {
      {"", ""},
      {"\t\n\r", ""},
      {"a\tb", "a b"},
      {"a\r\n\t\nb", "a b"},
      {"\n\na b\r\n", "a b"},
      {"\t a\n\nb \r", " a b "},  // spaces are characters, never merged
      {"a \n b", "a   b"},
      {"a  b", "a  b"},
      {"\xC3\xA9\n\xE2\x82\xAC", "\xC3\xA9 \xE2\x82\xAC"},
      {"a\vb\fc", "a\vb\fc"},  // only tab, LF and CR separate
  };
  // Streaming the case's text after a failed EXPECT_EQ identifies which row broke.
  for (const Case& c : cases) EXPECT_EQ(collapse_whitespace(c.text), c.collapsed) << c.text;
}

TEST(EscapeHtml, EscapesAmpersandFirstAndLeavesQuotes) {
  EXPECT_EQ(escape_html("Fish & Chips <b>\"x\" 'y'</b>"),
            "Fish &amp; Chips &lt;b&gt;\"x\" 'y'&lt;/b&gt;");
  // The ampersand is replaced before the angle brackets, so text that already holds entities is
  // escaped again rather than passed through. For example, "&lt;" becomes "&amp;lt;".
  EXPECT_EQ(escape_html("&lt;&amp;"), "&amp;lt;&amp;amp;");
  EXPECT_EQ(escape_html(""), "");
  // The replacement may be longer than one byte; every occurrence is replaced, including adjacent
  // ones.
  EXPECT_EQ(replace_char_with("a.b..c", '.', "<dot>"), "a<dot>b<dot><dot>c");
  EXPECT_EQ(replace_char_with("abc", 'x', "y"), "abc");
}

TEST(ContainsNormalized, ReadsCrLfAndLoneCrAsLf) {
  EXPECT_TRUE(contains_normalized("one\r\ntwo", "one\ntwo"));
  EXPECT_TRUE(contains_normalized("one\rtwo", "one\ntwo"));
  EXPECT_TRUE(contains_normalized("one\ntwo", "one\ntwo"));
  // CR LF reads as a single LF, not two, so a needle with two LFs does not match one CR LF.
  EXPECT_FALSE(contains_normalized("one\r\ntwo", "one\n\ntwo"));
  // The comparison is byte for byte, with no case folding.
  EXPECT_FALSE(contains_normalized("Case", "case"));
  // An empty needle is false even though a plain find would report a match at offset 0.
  EXPECT_FALSE(contains_normalized("text", ""));
  EXPECT_FALSE(contains_normalized("", "x"));
}

// Builds test texts of exact lengths, so that the context limits can be checked to the character.
std::string repeat(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Traced for "100 before keep 81": the match starts at byte 100, and counting 81 characters back
// gives a start of 19, so 81 x's remain. With only 80 characters before the match, fewer than 81
// precede it and the start falls back to 0. For multi-byte characters the count is in characters,
// not bytes: 81 e_acute characters are 162 bytes.
TEST(CutExactSnippet, ContextSizesAndEscaping) {
  const std::string e_acute = "\xC3\xA9";   // 2 bytes
  const std::string euro = "\xE2\x82\xAC";  // 3 bytes
  struct Case {
    const char* name;
    std::string text;
    std::string needle;
    std::string snippet;
  };
  const Case cases[] = {
      {"100 before keep 81", repeat("x", 100) + "NEEDLE", "NEEDLE",
       repeat("x", 81) + "<mark>NEEDLE</mark>"},
      {"80 before keep 80", repeat("x", 80) + "NEEDLE", "NEEDLE",
       repeat("x", 80) + "<mark>NEEDLE</mark>"},
      {"81 before keep 81", repeat("x", 81) + "NEEDLE", "NEEDLE",
       repeat("x", 81) + "<mark>NEEDLE</mark>"},
      {"multi-byte before counts characters", repeat(e_acute, 100) + "N", "N",
       repeat(e_acute, 81) + "<mark>N</mark>"},
      {"after keeps 80 bytes", "N" + repeat("y", 100), "N", "<mark>N</mark>" + repeat("y", 80)},
      {"after ends at the text's end", "N" + repeat("y", 10), "N",
       "<mark>N</mark>" + repeat("y", 10)},
      // 26 euro signs are 78 bytes; the 27th is cut at byte 80 and completed.
      {"multi-byte after completes the character", "N" + repeat(euro, 100), "N",
       "<mark>N</mark>" + repeat(euro, 27)},
      {"line break before the match vanishes", "first line\nsecond", "second",
       "first line<mark>second</mark>"},
      {"separator runs inside parts", "a\r\n\tb N c\n\nd", "N", "a b <mark>N</mark> c d"},
      {"needle across a line break", "end.\nNext", ".\nN", "end<mark>. N</mark>ext"},
      {"ampersand, less-than and quotes", "\"Fish & Chips\" <b>", "Chips",
       "\"Fish &amp; <mark>Chips</mark>\" &lt;b&gt;"},
      {"escaped needle", "a <b>&</b> z", "<b>&</b>", "a <mark>&lt;b&gt;&amp;&lt;/b&gt;</mark> z"},
      {"one-space needle", "ab cd", " ", "ab<mark> </mark>cd"},
      {"first occurrence", "N1 N2", "N", "<mark>N</mark>1 N2"},
      {"not found: the first 240 characters", repeat(e_acute, 300), "zz", repeat(e_acute, 240)},
      {"not found: short text whole, collapsed", "\ta <b>\n", "zz", "a &lt;b&gt;"},
  };
  for (const Case& c : cases) EXPECT_EQ(cut_exact_snippet(c.text, c.needle), c.snippet) << c.name;
}

// Traced: no byte before "N" starts a character, so start_of_chars_before never reaches 81 and
// returns 0, keeping all 200 bytes. After the match, 80 bytes are taken and the end is then
// extended across the remaining continuation bytes, so all 200 are kept. Each 0xFF byte has top
// bits 11, so it counts as a character start, and the fallback keeps exactly 240 of them.
TEST(CutExactSnippet, IllFormedTextStaysInside) {
  // Stray continuation bytes count with the character before them; nothing reads past the text.
  const std::string text = repeat("\x80", 200) + "N" + repeat("\xBF", 200);
  const std::string snippet = cut_exact_snippet(text, "N");
  EXPECT_EQ(snippet, repeat("\x80", 200) + "<mark>N</mark>" + repeat("\xBF", 200));
  EXPECT_EQ(cut_exact_snippet(repeat("\xFF", 300), "N"), repeat("\xFF", 240));
}

// ---- A real index ------------------------------------------------------------------------------

// The application's schema in a real folder, documents made as the indexing run makes them.
class ExactIndex {
 public:
  // Each failing step is reported with ADD_FAILURE and construction stops there, leaving the later
  // optionals empty.
  ExactIndex() {
    schema_ = build_index_schema();
    auto index = vantrel::create_index_in_dir(dir_.path(), schema_.schema);
    if (!index) {
      ADD_FAILURE() << index.error().display();
      return;
    }
    index_.emplace(std::move(*index));
    auto writer = vantrel::create_index_writer(*index_, 1, vantrel::kIndexWriterMemoryBudget);
    if (!writer) {
      ADD_FAILURE() << writer.error().display();
      return;
    }
    writer_.emplace(std::move(*writer));
    // No merging keeps each commit as its own segment, which the staleness and scorer-failure
    // tests rely on when they count or address segments.
    vantrel::set_merge_policy(*writer_, std::make_shared<vantrel::NoMergePolicy>());
  }

  const IndexFields& fields() const { return schema_.fields; }
  vantrel::IndexWriter& writer() { return *writer_; }
  const vantrel::Index& index() const { return *index_; }

  // The pieces of a file's (trimmed) text, as the indexing run adds them.
  void add_file(const fs::path& path, std::string_view text, const std::string& root) {
    const std::vector<std::string> roots = {root};
    const std::string stamp = "1:0:1:" + root;
    PieceContext context{*writer_, schema_.fields, path, roots, stamp};
    // split_text_chunks cuts the text into pieces as the indexing run does. ASSERT_TRUE here
    // returns only from this helper, so the calling test goes on after a failure is recorded.
    auto added = split_text_chunks(context, text);
    ASSERT_TRUE(added) << added.error();
  }
  // One document per piece, given whole.
  void add_pieces(const fs::path& path, const std::vector<std::string>& pieces,
                  const std::string& root) {
    const std::vector<std::string> roots = {root};
    // Pieces added here carry an empty stamp, unlike the stamp add_file builds from the root.
    const std::string stamp;
    PieceContext context{*writer_, schema_.fields, path, roots, stamp};
    for (const std::string& piece : pieces) {
      // Each piece is added whole as one document, so a test controls exactly which document holds
      // which text.
      auto added = add_text_document(context, piece);
      ASSERT_TRUE(added) << added.error();
    }
  }
  // Takes a document built by hand, for cases that the piece helpers cannot make, such as a
  // missing path.
  void add_document(vantrel::VantrelDocument doc) {
    ASSERT_TRUE(vantrel::add_document_to_writer(*writer_, std::move(doc)));
  }
  // Deletes every document whose file_path term equals `path`. The deletion is visible only to
  // readers opened after the next commit.
  void delete_path(const std::string& path) {
    vantrel::delete_documents_by_term(
        *writer_, vantrel::term_from_field_text(schema_.fields.file_path, path));
  }
  void commit() {
    auto committed = vantrel::commit_index_writer(*writer_);
    ASSERT_TRUE(committed) << committed.error().display();
  }

  // A reader is built afresh on each call, so the searcher sees everything committed so far. The
  // result is null when the reader cannot be built.
  std::shared_ptr<const vantrel::Searcher> searcher() const {
    auto reader = vantrel::build_index_reader(*index_);
    EXPECT_TRUE(reader) << reader.error().display();
    return reader ? vantrel::current_searcher(*reader) : nullptr;
  }

  // The candidate query's weight, as the search job builds it.
  std::unique_ptr<vantrel::Weight> weight(const vantrel::Searcher& searcher,
                                          std::string_view needle,
                                          const std::vector<std::string>& folders) const {
    // The engine query only narrows the candidates to documents whose words and ticked folders
    // fit. search_exact does the byte-exact check.
    auto query = build_exact_query(*index_, schema_.fields, needle, folders);
    EXPECT_TRUE(query) << query.error();
    if (!query) return nullptr;
    auto weight = (*query)->weight(vantrel::ScoringMode::enabled(searcher));
    EXPECT_TRUE(weight) << weight.error().display();
    return weight ? std::move(*weight) : nullptr;
  }

  tl::expected<std::vector<SearchHit>, std::string> search(std::string_view needle,
                                                           const std::vector<std::string>& folders,
                                                           uint64_t limit = UINT64_MAX) const {
    auto searcher = this->searcher();
    auto weight = this->weight(*searcher, needle, folders);
    // The counter and the start value are both 7, so these searches are never stale. The default
    // limit of UINT64_MAX never stops the scan.
    auto counter = std::make_shared<std::atomic<uint64_t>>(7);
    return search_exact(*searcher, *weight, schema_.fields, needle, limit, counter, 7);
  }

 private:
  // Members are destroyed in reverse order: the writer and the index go before dir_, so the folder
  // outlives the files the index keeps in it.
  TestTempFolder dir_;
  IndexSchema schema_;
  std::optional<vantrel::Index> index_;
  std::optional<vantrel::IndexWriter> writer_;
};

std::vector<std::string> paths_of(const std::vector<SearchHit>& hits) {
  std::vector<std::string> paths;
  for (const SearchHit& hit : hits) paths.push_back(hit.file_path);
  return paths;
}

// Binary mode writes CR LF and lone CR bytes exactly as given, which the line-break tests depend
// on.
void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// Checks that a snippet is text and <mark> tags only: every '<' opens "<mark>" or "</mark>", no
// raw '>' outside them, every '&' starts one of the three entities; returns the number of marks.
size_t check_snippet_markup(const std::string& snippet) {
  // After "<mark>", adding 5 plus the loop's ++ skips its six bytes; after "</mark>", adding 6
  // skips its seven. Only tag contents are skipped, so escaped text inside a mark is still
  // checked.
  size_t marks = 0;
  for (size_t i = 0; i < snippet.size(); ++i) {
    std::string_view rest = std::string_view(snippet).substr(i);
    if (rest.starts_with("<mark>")) {
      ++marks;
      i += 5;
    } else if (rest.starts_with("</mark>")) {
      i += 6;
    } else if (rest[0] == '&') {
      // Any '&' must begin one of the three entities that escape_html produces, so a raw ampersand
      // from a document fails here.
      EXPECT_TRUE(rest.starts_with("&amp;") || rest.starts_with("&lt;") || rest.starts_with("&gt;"))
          << snippet;
    } else {
      EXPECT_NE(rest[0], '<') << snippet;
      EXPECT_NE(rest[0], '>') << snippet;
    }
  }
  return marks;
}

// A small folder of real files, extracted as the indexing run extracts them, indexed over a few
// segments, with a plain scan of the same texts as the oracle.
class ExactSearchOracle : public ::testing::Test {
 protected:
  struct File {
    fs::path path;
    std::string text;  // extracted, trimmed, line breaks as LF
    std::string name;
  };

  // The index is built once for the whole suite because building it extracts and indexes every
  // file; the tests only read from it.
  static void SetUpTestSuite() {
    folder_ = std::make_unique<TestTempFolder>();
    index_ = std::make_unique<ExactIndex>();
    files_ = std::make_unique<std::vector<File>>();
    build(*folder_, *index_, *files_, root_);
  }
  // The index is reset before the source folder, and the file list last.
  static void TearDownTestSuite() {
    index_.reset();
    folder_.reset();
    files_.reset();
  }
  // The root folder holds eight written files plus four copied fixtures, twelve in all. This check
  // fails when a fixture failed to copy or to extract to text, since those failures are otherwise
  // ignored.
  void SetUp() override { ASSERT_GE(files_->size(), 12u); }

  static void build(const TestTempFolder& folder, ExactIndex& index, std::vector<File>& files,
                    std::string& root_text) {
    const fs::path root = folder.path() / "case";
    const std::string statute =
        "Under \xC2\xA7 247(b) of the Code the tenant \xE2\x80\x9Cquoted\xE2\x80\x9D clause "
        "(a)(1) verbatim.\nSee also \xC2\xA7"
        "247(b)(2) and (a)(1)(ii).";
    write_file(root / "statute.txt", statute);
    write_file(root / "menu.md",
               "Lunch: \"Fish & Chips\" served daily; Fish &amp; Chips is no HTML.\n\n"
               "Prices < 10 > 5 and a<b.");
    write_file(root / "letter-crlf.txt",
               "Dear Sir,\r\nwe refer to the claim of 3 May.\r\n\r\nThe deadline\r\nexpires "
               "soon.\rLone CR line.\r\nYours faithfully");
    write_file(root / "hostile.txt",
               "<b>bold</b> <script>alert('x')</script> </mark> end & \"quotes\" 'single'");
    write_file(root / "umlaut.md",
               "M\xC3\xBCller & S\xC3\xB6hne GmbH \xE2\x80\x93 Vertrag \xC3\xBC"
               "ber 1.000 "
               "\xE2\x82\xAC.\n\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE text \xF0\x9F\x93"
               "\x84 end.");
    write_file(root / "Fish & Chips \"recipe\".txt", "Potatoes, cod and batter.");
    write_file(root / "sub" / "nested notes.txt", "  \n  Nested claim of 3 May, Fish & Chips.\n ");
    // The fixed seed gives the same text on every run: 900 random words, about one separator in
    // seven a tab, with CR LF and LF words mixed in.
    std::string long_text;
    std::mt19937 gen(11);
    const char* words[] = {
        "contract", "breach",   "duty", "of",   "care", "the",   "\xC3\xA9t\xC3\xA9",
        "claim",    "\xC2\xA7", "(a)",  "Fish", "&",    "Chips", "\r\n",
        "\n",       "42"};
    for (int i = 0; i < 900; ++i) {
      long_text += words[gen() % std::size(words)];
      long_text += (gen() % 7 == 0) ? "\t" : " ";
    }
    write_file(root / "long.txt", long_text);
    // Copy errors go into `ec` and are ignored here; the count check in SetUp reports a missing
    // fixture instead.
    for (const char* fixture : {"letter.docx", "letter.doc", "letter.pdf", "workbook.xlsx"}) {
      std::error_code ec;
      fs::copy_file(test_support::extract_fixtures() / fixture, root / fixture, ec);
    }
    // Not in the ticked folder: never a hit.
    write_file(folder.path() / "other" / "outside.txt", "Fish & Chips of the claim of 3 May");

    // With at least thirteen files added, commits after the 4th, 8th and 12th plus the final one
    // leave at least four segments.
    int added = 0;
    for (const fs::path& dir : {root, folder.path() / "other"}) {
      for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        ExtractionOutcome outcome = extract_text(entry.path());
        if (!outcome.is_text()) continue;
        std::string trimmed(vantrel::trim_whitespace(outcome.text));
        if (trimmed.empty()) continue;
        index.add_file(entry.path(), trimmed, dir.string());
        // Only files under the ticked root enter the oracle. The file in "other" is indexed under
        // its own root, so it can only appear when that folder is ticked.
        if (dir == root) {
          files.push_back(
              {entry.path(), normalize_line_breaks(trimmed), entry.path().filename().string()});
        }
        // A few commits on the way: several segments.
        if (++added % 4 == 0) index.commit();
      }
    }
    index.commit();
    root_text = root.string();
  }

  // A file belongs in the result when its text or its file name holds the needle, matching
  // search_exact's fallback to the name.
  std::set<std::string> oracle(const std::string& needle) const {
    std::set<std::string> paths;
    for (const File& f : *files_) {
      if (f.text.find(needle) != std::string::npos || f.name.find(needle) != std::string::npos) {
        paths.insert(f.path.string());
      }
    }
    return paths;
  }

  // The checks are: the same path set as the oracle, no path twice, each snippet holding exactly
  // one mark around the needle, and a parent folder that matches the path.
  void expect_matches_oracle(const std::string& needle) {
    SCOPED_TRACE("needle [" + needle + "]");
    auto hits = index_->search(needle, {root_});
    ASSERT_TRUE(hits) << hits.error();
    const std::vector<std::string> paths = paths_of(*hits);
    EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()), oracle(needle));
    EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()).size(), paths.size());
    // The expected mark is built the same way cut_exact_snippet treats the match. For example,
    // ".\nN" becomes "<mark>. N</mark>".
    const std::string mark = "<mark>" + escape_html(collapse_whitespace(needle)) + "</mark>";
    for (const SearchHit& hit : *hits) {
      EXPECT_NE(hit.snippet.find(mark), std::string::npos) << hit.file_path << ": " << hit.snippet;
      EXPECT_EQ(check_snippet_markup(hit.snippet), 1u) << hit.snippet;
      EXPECT_EQ(hit.parent_folder, fs::path(hit.file_path).parent_path().string());
    }
    // A limit keeps the first hits of the full list.
    for (uint64_t limit : {1, 2}) {
      auto limited = index_->search(needle, {root_}, limit);
      ASSERT_TRUE(limited) << limited.error();
      const size_t n = std::min<size_t>(limit, hits->size());
      EXPECT_EQ(*limited, std::vector<SearchHit>(hits->begin(), hits->begin() + n));
    }
    // total_hits_ is a per-test member, so each test starts counting from zero.
    total_hits_ += hits->size();
  }

  // A needle cut from a file's text at random characters (often inside words).
  std::string random_needle(std::mt19937& gen) const {
    const File& f = (*files_)[gen() % files_->size()];
    std::vector<size_t> starts;
    for (size_t i = 0; i < f.text.size(); ++i) {
      if ((static_cast<uint8_t>(f.text[i]) & 0xC0) != 0x80) starts.push_back(i);
    }
    starts.push_back(f.text.size());
    const size_t chars = 1 + gen() % 30;
    const size_t first = gen() % (starts.size() - 1);
    const size_t last = std::min(first + chars, starts.size() - 1);
    return f.text.substr(starts[first], starts[last] - starts[first]);
  }

  // Built once for the suite: the tests only search.
  static inline std::unique_ptr<TestTempFolder> folder_;
  static inline std::unique_ptr<ExactIndex> index_;
  static inline std::unique_ptr<std::vector<File>> files_;
  static inline std::string root_;
  size_t total_hits_ = 0;
};

// Each needle is cut from an indexed root file, so each search has at least one hit, and 100
// needles give at least 100 hits.
TEST_F(ExactSearchOracle, RandomNeedlesCutFromTheTexts) {
  std::mt19937 gen(20261214);
  for (int i = 0; i < 100; ++i) expect_matches_oracle(random_needle(gen));
  EXPECT_GE(total_hits_, 100u);
}

TEST_F(ExactSearchOracle, MutatedNeedlesFoundNowhere) {
  std::mt19937 gen(7);
  for (int i = 0; i < 40; ++i) {
    std::string needle = random_needle(gen);
    // A character that none of the texts holds, put at a random byte inside or at an end.
    size_t at = gen() % (needle.size() + 1);
    while (at < needle.size() && (static_cast<uint8_t>(needle[at]) & 0xC0) == 0x80) ++at;
    // The insertion point is moved past continuation bytes, so the added character never lands
    // inside another one. No text holds it, so every search must find nothing.
    needle.insert(at, "\xC2\xA4");
    expect_matches_oracle(needle);
  }
  EXPECT_EQ(total_hits_, 0u);
}

// The needles cover punctuation, literal entities, tag-like text, single characters that match
// many files, LF needles against CR LF and lone-CR text, a name-only match, and multi-byte
// characters.
TEST_F(ExactSearchOracle, PunctuationAndLineBreakNeedles) {
  const char* needles[] = {
      "\xC2\xA7 247(b)",
      "\xE2\x80\x9Cquoted\xE2\x80\x9D",
      "\"Fish & Chips\"",
      "Fish & Chips",
      "(a)(1)",
      "(a)(1)(ii).",
      "&amp;",
      "< 10 >",
      "a<b",
      "<script>alert('x')</script>",
      "</mark>",
      " ",
      ".",
      "claim of 3 May",
      "claim of 3 May.\n\nThe deadline\nexpires",
      "soon.\nLone CR line.\nYours",
      "Dear Sir,\nwe",
      "Sir,\r\nwe",  // typed CR never survives normalisation; as given it is found nowhere
      "Chips \"recipe\"",
      "Nested claim",
      "\xE6\x97\xA5\xE6\x9C\xAC",
      "\xF0\x9F\x93\x84 end",
      "1.000 \xE2\x82\xAC.\n\xE6\x97\xA5",
      "Vertrag \xC3\xBC",
      "ller & S\xC3\xB6",
  };
  for (const char* needle : needles) expect_matches_oracle(needle);
}

// Windows of 1, 4 or 12 bytes before each LF and 1, 3 or 9 bytes after it are taken from the
// normalised text. Near the start, `from` is clamped to 0 and the window shifts right. For the LF
// at byte 9, after "Dear Sir,", the 12-byte case takes 22 bytes from offset 0.
TEST_F(ExactSearchOracle, NeedlesAcrossCrLfLineBreaks) {
  const File* crlf = nullptr;
  for (const File& f : *files_) {
    if (f.name == "letter-crlf.txt") crlf = &f;
  }
  ASSERT_NE(crlf, nullptr);
  for (size_t i = 0; i < crlf->text.size(); ++i) {
    if (crlf->text[i] != '\n') continue;
    for (size_t before : {1, 4, 12}) {
      for (size_t after : {1, 3, 9}) {
        size_t from = i >= before ? i - before : 0;
        expect_matches_oracle(crlf->text.substr(from, before + after + 1));
      }
    }
  }
  EXPECT_GT(total_hits_, 0u);
}

// The body text lacks the needle, so the name stands in for it: the snippet is cut from the name
// and escaped.
TEST_F(ExactSearchOracle, FileNameFallbackCutsTheSnippetFromTheName) {
  auto hits = index_->search("Chips \"recipe\"", {root_});
  ASSERT_TRUE(hits) << hits.error();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].file_name, "Fish & Chips \"recipe\".txt");
  EXPECT_EQ((*hits)[0].parent_folder, root_);
  EXPECT_EQ((*hits)[0].snippet, "Fish &amp; <mark>Chips \"recipe\"</mark>.txt");
}

// The letter's CR LF pairs and lone CR become LF before the cut, and collapsing then turns each
// run into one space, so the blank line vanishes.
TEST_F(ExactSearchOracle, CrLfTextMatchesLfNeedleAndIsCutNormalised) {
  auto hits = index_->search("deadline\nexpires", {root_});
  ASSERT_TRUE(hits) << hits.error();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].snippet,
            "Dear Sir, we refer to the claim of 3 May. The <mark>deadline expires</mark> soon. "
            "Lone CR line. Yours faithfully");
}

// The file under "sub" holds the phrase but was indexed with the case folder as its root, so
// ticking "sub" alone finds nothing.
TEST_F(ExactSearchOracle, FoldersNotTickedGiveNothing) {
  auto hits = index_->search("claim of 3 May", {root_ + "/sub"});
  ASSERT_TRUE(hits) << hits.error();
  EXPECT_TRUE(hits->empty());
  auto other = index_->search("claim of 3 May", {(folder_->path() / "other").string()});
  ASSERT_TRUE(other) << other.error();
  ASSERT_EQ(other->size(), 1u);
  EXPECT_EQ((*other)[0].file_name, "outside.txt");
}

TEST(ExactSearch, HostileTextsAndNamesComeBackEscaped) {
  TestTempFolder folder;
  const std::string root = folder.path().string();
  ExactIndex index;
  const fs::path named = folder.path() / "say \"<b>hi\" & 'bye' <script>.txt";
  index.add_file(folder.path() / "a.txt",
                 "<b>bold</b> then <script>alert(1)</script> and </mark> \"q\" & more", root);
  index.add_file(named, "plain words only", root);
  index.commit();

  struct Case {
    const char* needle;
    // a.txt was added first, so in index order its hit comes before the named file's.
    std::vector<std::string> snippets;  // a.txt first, then the named file
  };
  const Case cases[] = {
      {"<b>",
       {"<mark>&lt;b&gt;</mark>bold&lt;/b&gt; then &lt;script&gt;alert(1)&lt;/script&gt; and "
        "&lt;/mark&gt; \"q\" &amp; more",
        "say \"<mark>&lt;b&gt;</mark>hi\" &amp; 'bye' &lt;script&gt;.txt"}},
      {"</mark>",
       {"&lt;b&gt;bold&lt;/b&gt; then &lt;script&gt;alert(1)&lt;/script&gt; and "
        "<mark>&lt;/mark&gt;</mark> \"q\" &amp; more"}},
      {"<script>alert(1)</script>",
       {"&lt;b&gt;bold&lt;/b&gt; then <mark>&lt;script&gt;alert(1)&lt;/script&gt;</mark> and "
        "&lt;/mark&gt; \"q\" &amp; more"}},
      {"\"<b>hi\" &", {"say <mark>\"&lt;b&gt;hi\" &amp;</mark> 'bye' &lt;script&gt;.txt"}},
  };
  for (const Case& c : cases) {
    auto hits = index.search(c.needle, {root});
    ASSERT_TRUE(hits) << hits.error();
    std::vector<std::string> snippets;
    for (const SearchHit& hit : *hits) {
      snippets.push_back(hit.snippet);
      EXPECT_EQ(check_snippet_markup(hit.snippet), 1u) << hit.snippet;
    }
    EXPECT_EQ(snippets, c.snippets) << c.needle;
  }
  // The name itself is no HTML: it comes back as it is, and the JSON form quotes it.
  auto hits = index.search("'bye'", {root});
  ASSERT_TRUE(hits && hits->size() == 1u);
  EXPECT_EQ((*hits)[0].file_name, "say \"<b>hi\" & 'bye' <script>.txt");
  EXPECT_NE(
      search_hits_json(*hits).find("\"file_name\":\"say \\\"<b>hi\\\" & 'bye' <script>.txt\""),
      std::string::npos);
}

TEST(ExactSearch, OnePieceOfAFileShowsOnce) {
  TestTempFolder folder;
  const std::string root = folder.path().string();
  ExactIndex index;
  // The first piece holds the needle's words but not the needle: it must not block the others.
  index.add_pieces(folder.path() / "big.txt",
                   {"gamma beta alpha gamma", "one alpha beta two", "three alpha beta four"}, root);
  index.add_pieces(folder.path() / "small.txt", {"five alpha beta six"}, root);
  index.commit();
  // The leading and trailing spaces are part of the needle, so they appear inside the mark.
  auto hits = index.search(" alpha beta ", {root});
  ASSERT_TRUE(hits) << hits.error();
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[0].file_path, (folder.path() / "big.txt").string());
  EXPECT_EQ((*hits)[0].snippet, "one<mark> alpha beta </mark>two");
  EXPECT_EQ((*hits)[1].file_path, (folder.path() / "small.txt").string());
  // The limit counts files shown, not pieces read.
  auto one = index.search(" alpha beta ", {root}, 1);
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(paths_of(*one), std::vector<std::string>{(folder.path() / "big.txt").string()});
}

TEST(ExactSearch, HitsComeInIndexOrderAndSkipPathlessAndDeletedDocuments) {
  TestTempFolder folder;
  const std::string root = folder.path().string();
  ExactIndex index;
  // Documents without a usable path come first; they must not use up the limit.
  for (const char* path : std::initializer_list<const char*>{"", nullptr}) {
    vantrel::VantrelDocument doc;
    if (path != nullptr) doc.add_text(index.fields().file_path, path);
    doc.add_text(index.fields().file_name, "ghost.txt");
    doc.add_text(index.fields().body, "the needle text");
    doc.add_text(index.fields().root, root);
    index.add_document(std::move(doc));
  }
  // The files are added in the order c, a, b, and hits follow that document order, not name order.
  for (const char* name : {"c.txt", "a.txt", "b.txt"}) {
    index.add_file(folder.path() / name, std::string("the needle text of ") + name, root);
  }
  index.commit();

  auto first = index.search("needle text", {root}, 1);
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].file_name, "c.txt");
  EXPECT_EQ((*first)[0].snippet, "the <mark>needle text</mark> of c.txt");
  auto in_order = index.search("needle text", {root});
  ASSERT_TRUE(in_order) << in_order.error();
  std::vector<std::string> names;
  for (const SearchHit& hit : *in_order) names.push_back(hit.file_name);
  EXPECT_EQ(names, (std::vector<std::string>{"c.txt", "a.txt", "b.txt"}));

  // d.txt and gone.txt land in a second segment. The deletes after it reach a.txt in the first
  // segment and gone.txt in the second, and search_exact skips both through is_deleted.
  index.add_file(folder.path() / "d.txt", "the needle text of d", root);
  index.add_file(folder.path() / "gone.txt", "the needle text of gone", root);
  index.commit();
  index.delete_path((folder.path() / "a.txt").string());
  index.delete_path((folder.path() / "gone.txt").string());
  index.commit();
  auto all = index.search("needle text", {root});
  ASSERT_TRUE(all) << all.error();
  std::set<std::string> left;
  for (const SearchHit& hit : *all) left.insert(hit.file_name);
  EXPECT_EQ(left, (std::set<std::string>{"c.txt", "b.txt", "d.txt"}));
  EXPECT_EQ(all->size(), 3u);

  // With a limit of 0, scan_stops is already true before the first segment, so no scorer is built.
  auto none = index.search("needle text", {root}, 0);
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
}

// ---- Staleness ---------------------------------------------------------------------------------

// The real weight with a fault of choice in the scorers of its `segment`-th scorer request: the
// request fails, the scorer reports damage once it ends, or it adds one to the counter when it
// moves past its `bump_at`-th document (a newer search arriving in the middle of the scan).
class FaultyWeight final : public vantrel::Weight {
 public:
  struct Fault {
    size_t segment = 0;
    bool fail_request = false;
    bool report_damage = false;
    SharedCounter counter = nullptr;  // bumps when set
    size_t bump_at = 0;
  };

  FaultyWeight(const vantrel::Weight& inner, Fault fault) : inner_(inner), fault_(fault) {}

  vantrel::Result<std::unique_ptr<vantrel::Scorer>> scorer(const vantrel::SegmentReader& reader,
                                                           vantrel::Score boost) const override {
    // search_exact requests one scorer per segment in segment order, so the request count picks
    // out the segment. `built_` is mutable because scorer() is const.
    const bool faulty = built_++ == fault_.segment;
    if (faulty && fault_.fail_request) {
      return tl::unexpected(vantrel::VantrelError::internal_error("no scorer today"));
    }
    auto scorer = inner_.scorer(reader, boost);
    if (!scorer || !faulty) return scorer;
    return std::unique_ptr<vantrel::Scorer>(std::make_unique<Faulty>(std::move(*scorer), fault_));
  }
  vantrel::Result<vantrel::Explanation> explain(const vantrel::SegmentReader& reader,
                                                vantrel::DocId doc) const override {
    return inner_.explain(reader, doc);
  }

 private:
  class Faulty final : public vantrel::Scorer {
   public:
    Faulty(std::unique_ptr<vantrel::Scorer> inner, Fault fault)
        : inner_(std::move(inner)), fault_(std::move(fault)) {}
    vantrel::DocId advance() override {
      // The bump happens on exactly the bump_at-th advance. With bump_at 2, the counter moves
      // once, after the scan has passed two documents of that segment.
      if (fault_.counter && ++advanced_ == fault_.bump_at) fault_.counter->fetch_add(1);
      return inner_->advance();
    }
    vantrel::DocId doc() const override { return inner_->doc(); }
    uint32_t size_hint() const override { return inner_->size_hint(); }
    vantrel::Score score() override { return inner_->score(); }
    // Damage is reported whenever the scan asks, even when the inner scorer ended cleanly.
    std::optional<vantrel::VantrelError> error() const override {
      if (!fault_.report_damage) return inner_->error();
      return vantrel::VantrelError::data_corrupted(
          vantrel::DataCorruption::comment_only("postings cut short"));
    }

   private:
    std::unique_ptr<vantrel::Scorer> inner_;
    Fault fault_;
    size_t advanced_ = 0;
  };

  const vantrel::Weight& inner_;
  Fault fault_;
  mutable size_t built_ = 0;
};

TEST(ExactSearch, StaleSearchAnswersTheEmptyList) {
  TestTempFolder folder;
  const std::string root = folder.path().string();
  ExactIndex index;
  // Two commits with no merging give exactly two segments of five documents each, all holding
  // "words".
  for (int segment = 0; segment < 2; ++segment) {
    for (int i = 0; i < 5; ++i) {
      const std::string name = "f" + std::to_string(segment) + std::to_string(i) + ".txt";
      index.add_file(folder.path() / name, "shared words here", root);
    }
    index.commit();
  }
  auto searcher = index.searcher();
  ASSERT_EQ(searcher->segment_readers().size(), 2u);
  auto weight = index.weight(*searcher, "words", {root});
  auto counter = std::make_shared<std::atomic<uint64_t>>(3);

  auto fresh = search_exact(*searcher, *weight, index.fields(), "words", 100, counter, 3);
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(fresh->size(), 10u);

  // Moved before the search started.
  auto moved = search_exact(*searcher, *weight, index.fields(), "words", 100, counter, 2);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_TRUE(moved->empty());

  // Moved in the middle of the first segment, and in the middle of the second one (after five
  // hits were found): never a partial list.
  for (size_t segment : {0u, 1u}) {
    const uint64_t start = counter->load();
    FaultyWeight bumping(*weight, {.segment = segment, .counter = counter, .bump_at = 2});
    auto stale = search_exact(*searcher, bumping, index.fields(), "words", 100, counter, start);
    ASSERT_TRUE(stale) << stale.error();
    EXPECT_TRUE(stale->empty()) << "segment " << segment;
    // The bump fires once, so the counter advances by exactly one per run.
    EXPECT_EQ(counter->load(), start + 1);
  }
}

TEST(ExactSearch, ScorerFailuresEndTheSearchWithTheEngineText) {
  TestTempFolder folder;
  const std::string root = folder.path().string();
  ExactIndex index;
  for (int segment = 0; segment < 2; ++segment) {
    index.add_file(folder.path() / ("f" + std::to_string(segment) + ".txt"), "words", root);
    index.commit();
  }
  auto searcher = index.searcher();
  auto weight = index.weight(*searcher, "words", {root});
  auto counter = std::make_shared<std::atomic<uint64_t>>(0);
  const vantrel::VantrelError request_error =
      vantrel::VantrelError::internal_error("no scorer today");
  const vantrel::VantrelError damage = vantrel::VantrelError::data_corrupted(
      vantrel::DataCorruption::comment_only("postings cut short"));
  for (size_t segment : {0u, 1u}) {
    FaultyWeight failing(*weight, {.segment = segment, .fail_request = true});
    // The counter is unchanged, so a failed scorer request is an error carrying the engine's text,
    // not a stale empty list.
    auto failed = search_exact(*searcher, failing, index.fields(), "words", 100, counter, 0);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), request_error.display());

    // A scorer cut short by damage must not pass its partial answer off as the whole one.
    FaultyWeight damaged(*weight, {.segment = segment, .report_damage = true});
    auto cut = search_exact(*searcher, damaged, index.fields(), "words", 100, counter, 0);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error(), damage.display());
  }
  // The limit reached before the damaged segment: the hits stand.
  FaultyWeight damaged(*weight, {.segment = 1, .report_damage = true});
  auto limited = search_exact(*searcher, damaged, index.fields(), "words", 1, counter, 0);
  ASSERT_TRUE(limited) << limited.error();
  EXPECT_EQ(limited->size(), 1u);
}

}  // namespace
}  // namespace folioscan
