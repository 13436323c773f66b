// The indexing run and files that would make their reader take more memory than it may have: a
// few kilobytes can ask a document library for gigabytes. Each such file is skipped as unreadable
// with the reason that names memory, and the reader that the next file gets has its memory back:
// the small files between them and a large text after them are indexed. The files are made here,
// each past the reader's limit with every library version we build on; a damaged file that takes
// much of the limit and fails is skipped with no reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/extract/hungry_files.h"
#include "src/extract/reader_memory.h"
#include "src/folder_registry.h"
#include "src/index_model_test_support.h"
#include "src/indexing_run.h"

namespace folioscan {
namespace {

namespace fs = std::filesystem;
using test_support::describe;
using test_support::IndexingTest;
using test_support::put_file;
using test_support::summary_json;
using namespace ::folioscan::testing;

// One line after another, each numbered, to `bytes`.
std::string numbered_lines(std::size_t bytes) {
  std::string text;
  text.reserve(bytes + 64);
  for (uint64_t line = 0; text.size() < bytes; ++line) {
    text += "line " + std::to_string(line) + " of the large notes after the hungry files\n";
  }
  return text;
}

struct HungryFile {
  std::string name;
  std::function<std::string()> make;
  // Whether the sanitized build reads it too. There the bound is 3 GiB of resident memory, and
  // the sanitizer's slower allocator takes tens of seconds to reach it; one shape shows that the
  // bound is named.
  bool in_sanitized_build = false;
};

TEST_F(IndexingTest, FilesThatNeedMoreMemoryThanTheReaderMayHaveAreSkippedAndTheRestIndexed) {
  std::vector<HungryFile> hungry = {
      // Without the limit the reader drew on for minutes.
      {"gigabyte-stream.pdf",
       [] { return pdf_pages_drawing(glyphs_at_one_spot((uint64_t{1} << 30) / kGlyphOpBytes)); },
       /*in_sanitized_build=*/true},
      // About 110 bytes apiece in poppler's objects: 16 M of them still fit.
      {"array-of-arrays.pdf",
       [] { return pdf_pages_drawing(repeated("[", "[]", uint64_t{32} << 20, "] pop\n")); }},
      // Either part alone passes the limit (the shared strings come first); the two together
      // pass the sanitized bound too.
      {"strings-and-nesting.xlsx",
       [] {
         return xlsx_of(repeated("<sst>", "<si/>", 53'000'000, "</sst>"),
                        nested_elements(89'000'000));
       }},
      // Just past 2^26 open elements, where the list of their names doubles to 2 GiB.
      {"nested.docx", [] { return docx_of(nested_elements((uint64_t{1} << 26) + 100'000)); }},
      {"prefixes.docx", [] { return docx_of(many_prefixes(18'000'000)); }},
  };
#if defined(__SANITIZE_ADDRESS__)
  std::erase_if(hungry, [](const HungryFile& file) { return !file.in_sanitized_build; });
#endif

  const fs::path docs = temp.path() / "docs";
  std::vector<std::pair<std::string, std::string>> small = {
      {"a-first.md", "# alpha\nthe first small file"},
  };
  for (std::size_t i = 0; i < hungry.size(); ++i) {
    const std::string row = "r" + std::to_string(i);
    put_file(docs / (row + "a-" + hungry[i].name), hungry[i].make());
    small.emplace_back(row + "b-small.txt", "bravo " + std::to_string(i) + " between");
  }
  // Takes 1.3 GiB, inside the limit, with a root that is not a dictionary: damaged, not hungry.
  const std::string claiming = "r" + std::to_string(hungry.size()) + "a-xref-claims.pdf";
  put_file(docs / claiming, pdf_claiming_objects({"5"}));
  small.emplace_back("r" + std::to_string(hungry.size()) + "b-page.html",
                     "<html><body><p>charlie page</p></body></html>");
  for (const auto& [name, bytes] : small) put_file(docs / name, bytes);
  const std::string large = numbered_lines(std::size_t{40} << 20);
  put_file(docs / "z-large.txt", large);

  ASSERT_TRUE(set_folders(*state, {docs.string()}));
  const std::string root = fs::canonical(docs).string();
  ::testing::internal::CaptureStderr();
  auto first = detail::run_indexing(app, &split_text_chunks);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first) << first.error();

  const std::size_t files = hungry.size() + 1 + small.size() + 1;
  uint64_t indexed = small.size() + 1, skipped = 0;
  auto model = index_model();
  for (std::size_t i = 0; i < hungry.size(); ++i) {
    const std::string path = root + "/r" + std::to_string(i) + "a-" + hungry[i].name;
    const std::string line = "[folioscan] skipped unreadable file " + path + " (" +
                             std::string(kReaderOutOfMemory) + ")\n";
    EXPECT_NE(err.find(line), std::string::npos) << hungry[i].name << "\n" << err;
    ++skipped;
    EXPECT_TRUE(model[path].bodies.empty()) << path;
    EXPECT_FALSE(model[path].stamp.empty()) << path;
  }

  const std::string claiming_path = root + "/" + claiming;
  EXPECT_NE(err.find("[folioscan] skipped unreadable file " + claiming_path + "\n"),
            std::string::npos)
      << err;
  ++skipped;
  EXPECT_TRUE(model[claiming_path].bodies.empty());
  EXPECT_FALSE(model[claiming_path].stamp.empty());

  for (const auto& [name, bytes] : small) {
    const ExtractionOutcome outcome = extract_text(docs / name);
    ASSERT_EQ(outcome.kind, ExtractionOutcome::Kind::Text) << name;
    EXPECT_EQ(model[root + "/" + name].bodies,
              std::vector<std::string>{std::string(vantrel::trim_whitespace(outcome.text))})
        << describe(model);
  }
  // The large text in pieces, each a part of it, together all of it.
  const auto& pieces = model[root + "/z-large.txt"].bodies;
  ASSERT_GT(pieces.size(), 1u);
  std::size_t covered = 0;
  bool first_line = false, last_line = false;
  const std::string_view trimmed = vantrel::trim_whitespace(large);
  for (const std::string& piece : pieces) {
    const std::boyer_moore_horspool_searcher in_large(piece.begin(), piece.end());
    EXPECT_NE(std::search(trimmed.begin(), trimmed.end(), in_large), trimmed.end());
    covered += piece.size();
    first_line = first_line || piece.starts_with(trimmed.substr(0, 64));
    last_line = last_line || piece.ends_with(trimmed.substr(trimmed.size() - 64));
  }
  EXPECT_GE(covered, trimmed.size());
  EXPECT_TRUE(first_line && last_line);
  EXPECT_EQ(index_summary_json(*first), summary_json(indexed, 0, skipped, 0, false, files, {root}));

  // Nothing changed: nothing is read again.
  auto second = detail::run_indexing(app, &split_text_chunks);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(index_summary_json(*second), summary_json(0, 0, 0, files, false, files, {root}));
}

}  // namespace
}  // namespace folioscan
