// PDF text: damaged pages, the stop request and the text budget, on documents written here.
#include "src/extract/pdf_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "src/extract/extract.h"
#include "src/extract/test_files.h"

namespace folioscan {
namespace {

using testing::TempDir;

// A PDF whose pages each show one line of text. A page given as nullopt is damaged: the page
// tree points at an object that is not a page, so poppler cannot build it.
std::string make_pdf(const std::vector<std::optional<std::string>>& pages) {
  std::vector<std::string> objects;  // object n is objects[n - 1]
  const std::size_t font = 3, first_page = 4;
  std::string kids;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    kids += std::to_string(first_page + 2 * i) + " 0 R ";
  }
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) +
                    " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const std::size_t content = first_page + 2 * i + 1;
    if (!pages[i]) {
      objects.push_back("42");
      objects.push_back("null");
      continue;
    }
    objects.push_back(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 100] /Resources << /Font "
        "<< /F1 " +
        std::to_string(font) + " 0 R >> >> /Contents " + std::to_string(content) + " 0 R >>");
    const std::string stream = "BT /F1 12 Tf 10 50 Td (" + *pages[i] + ") Tj ET";
    objects.push_back("<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream +
                      "\nendstream");
  }
  return testing::make_pdf_from_objects(objects);
}

std::string page_text(const std::string& line) { return line + "\n\f"; }

// A page of `words` six-letter words, 30 to a line in 4-point type, drawn from the top down.
std::string dense_page_pdf(std::size_t words) {
  std::mt19937 random(5);
  const std::size_t lines = (words + 29) / 30;
  const int height = static_cast<int>(5 * lines + 30);
  std::string content = "BT /F1 4 Tf 5 TL 10 " + std::to_string(height - 7) + " Td\n";
  for (std::size_t first = 0; first < words; first += 30) {
    std::string line;
    for (std::size_t w = first; w < std::min(words, first + 30); ++w) {
      if (w > first) line += ' ';
      for (int c = 0; c < 6; ++c) line += static_cast<char>('a' + random() % 26);
    }
    content += "(" + line + ") '\n";
  }
  return testing::text_page_pdf(content + "ET\n", 612, height);
}

TEST(PdfReader, ADamagedPageCostsOnlyItsOwnText) {
  TempDir dir;
  auto path = dir.write("manual.pdf", make_pdf({"First page", std::nullopt, "Third page"}));
  EXPECT_EQ(extract_text(path),
            ExtractionOutcome::of_text(page_text("First page") + "\n" + page_text("Third page")));
  // With no page left to read, the document is a failure, not an empty text.
  auto none = dir.write("none.pdf", make_pdf({std::nullopt, std::nullopt}));
  EXPECT_EQ(extract_text(none), ExtractionOutcome::failed());
  auto empty = dir.write("empty.pdf", make_pdf({}));
  EXPECT_EQ(extract_text(empty), ExtractionOutcome::of_text(""));
}

TEST(PdfReader, StopRequestIsAskedBetweenPages) {
  TempDir dir;
  auto path = dir.write("long.pdf", make_pdf({"one", "two", "three", "four"}));
  // Asked before the file is opened, as the document is read and before each page: whichever
  // ask says stop ends the reading there.
  int asked = 0;
  EXPECT_EQ(extract_text(path, [&] { return ++asked > 1'000'000; }),
            ExtractionOutcome::of_text(page_text("one") + "\n" + page_text("two") + "\n" +
                                       page_text("three") + "\n" + page_text("four")));
  const int in_all = asked;
  for (int stop_at : {1, 2, in_all / 2, in_all}) {
    asked = 0;
    EXPECT_EQ(extract_text(path, [&] { return ++asked == stop_at; }), ExtractionOutcome::stopped())
        << stop_at;
    EXPECT_EQ(asked, stop_at);
  }
}

// A page past the word ceiling is drawn a second time, in raw order, and that drawing asks the
// stop request as the first one does: a stop that comes at any point of it ends the file there.
// Pages at the ceiling and one word past it draw almost the same content, so the first asks as
// often as one drawing of the second.
TEST(PdfReader, TheRawOrderDrawingAsksTheStopRequest) {
  TempDir dir;
  auto laid_out = dir.write("laid_out.pdf", dense_page_pdf(kMaxLaidOutPdfPageWords));
  auto drawn_twice = dir.write("drawn_twice.pdf", dense_page_pdf(kMaxLaidOutPdfPageWords + 1));
  auto asks_in_all = [](const std::filesystem::path& path) {
    int asked = 0;
    EXPECT_TRUE(extract_text(path, [&] { return ++asked < 0; }).is_text());
    return asked;
  };
  const int once = asks_in_all(laid_out);
  const int twice = asks_in_all(drawn_twice);
  EXPECT_GT(twice, once + once / 2) << once;
  const int second = twice - once;
  for (int stop_at : {once + second / 4, once + second / 2, once + second * 3 / 4}) {
    int asked = 0;
    EXPECT_EQ(extract_text(drawn_twice, [&] { return ++asked == stop_at; }),
              ExtractionOutcome::stopped())
        << stop_at << " of " << twice;
    EXPECT_EQ(asked, stop_at);
  }
}

TEST(PdfReader, TextBeyondTheBudgetFails) {
  TempDir dir;
  auto path = dir.write("pages.pdf", make_pdf({"aaaaaaaaaa", "bbbbbbbbbb", "cccccccccc"}));
  const std::size_t page = page_text("aaaaaaaaaa").size();
  ExtractLimits fits({}, 3 * page + 2);
  auto all = extract_pdf_text(path, fits);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 3 * page + 2);
  ExtractLimits tight({}, 3 * page + 1);
  auto over = extract_pdf_text(path, tight);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, ExtractError::Kind::Message);
  EXPECT_EQ(over.error().message,
            "the file's text exceeds the limit of " + std::to_string(3 * page + 1) + " bytes");
}

}  // namespace
}  // namespace folioscan
