// PDF text: damaged pages, the stop request and the text budget, on documents written here.
#include "src/extract/pdf_reader.h"

#include <gtest/gtest.h>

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
