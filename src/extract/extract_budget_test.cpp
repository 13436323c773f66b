// The time budget of one extraction, on generated files that would hold an indexing run for
// hours: a PDF page whose content inflates to tens of mebibytes, a PDF page too costly to lay
// out and a workbook that lists thousands of sheets without text. Past the budget the file is
// Failed with the reason; the stop request and the budget are asked inside a page, not only
// between pages.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "src/extract/extract.h"
#include "src/extract/extract_limits.h"
#include "src/extract/pdf_reader.h"
#include "src/extract/spreadsheet_reader.h"
#include "src/extract/test_files.h"

namespace folioscan {
namespace {

using namespace std::chrono_literals;
using testing::fixture_path;
using testing::make_zip;
using testing::TempDir;
using testing::text_page_pdf;

// `head` and then `unit` `times` times, zlib-compressed (a PDF's FlateDecode) without ever
// holding the plain bytes whole.
std::string deflate_repeated(std::string_view head, std::string_view unit, std::size_t times) {
  z_stream z{};
  if (deflateInit(&z, Z_BEST_COMPRESSION) != Z_OK) throw std::runtime_error("deflateInit");
  std::string out;
  auto feed = [&](std::string_view in, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    int status = Z_OK;
    do {
      char buffer[1 << 16];
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      status = deflate(&z, flush);
      out.append(buffer, sizeof buffer - z.avail_out);
    } while (z.avail_out == 0 || (flush == Z_FINISH && status != Z_STREAM_END));
  };
  feed(head, Z_NO_FLUSH);
  const std::size_t per_block = std::max<std::size_t>(1, (std::size_t{1} << 20) / unit.size());
  std::string block;
  for (std::size_t i = 0; i < per_block; ++i) block += unit;
  for (std::size_t left = times; left > 0;) {
    const std::size_t n = std::min(left, per_block);
    feed(std::string_view(block).substr(0, n * unit.size()), Z_NO_FLUSH);
    left -= n;
  }
  feed({}, Z_FINISH);
  deflateEnd(&z);
  return out;
}

// A PDF of one page that shows "Budget" and then runs `filler` `times` times, its content
// stream compressed.
std::string one_page_pdf(std::string_view filler, std::size_t times) {
  const std::string content =
      deflate_repeated("BT /F1 12 Tf 10 50 Td (Budget) Tj ET\n", filler, times);
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 100] /Resources << /Font << /F1 4 0 R >> "
      ">> /Contents 5 0 R >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      "<< /Length " + std::to_string(content.size()) + " /Filter /FlateDecode >>\nstream\n" +
          content + "\nendstream",
  };
  return testing::make_pdf_from_objects(objects);
}

// `letters` single letters, each at a random spot and angle of a page 14,000 points square (near
// the largest a PDF may have): every one a word and a block of its own, the costliest shape for
// poppler's layout. Also the letters in the order they are drawn.
std::pair<std::string, std::string> scattered_letters_pdf(int letters) {
  std::mt19937 random(7);
  std::string content = "BT /F1 10 Tf\n", drawn;
  for (int i = 0; i < letters; ++i) {
    const double angle = static_cast<double>(random() % 3600) / 10 * M_PI / 180;
    const int x = 20 + static_cast<int>(random() % 13960);
    const int y = 20 + static_cast<int>(random() % 13960);
    drawn += static_cast<char>('a' + random() % 26);
    char op[128];
    std::snprintf(op, sizeof op, "%.4f %.4f %.4f %.4f %d %d Tm (%c) Tj\n", std::cos(angle),
                  std::sin(angle), -std::sin(angle), std::cos(angle), x, y, drawn.back());
    content += op;
  }
  return {text_page_pdf(content + "ET\n", 14000, 14000), drawn};
}

// `lines` lines of `words` six-letter words each (and `extra` more on the last line) in 4-point
// type, 5 points apart.
std::vector<std::string> dense_lines(int lines, int words, int extra = 0) {
  std::mt19937 random(11);
  std::vector<std::string> out;
  for (int l = 0; l < lines; ++l) {
    std::string line;
    for (int w = 0; w < words + (l == lines - 1 ? extra : 0); ++w) {
      if (w > 0) line += ' ';
      for (int c = 0; c < 6; ++c) line += static_cast<char>('a' + random() % 26);
    }
    out.push_back(std::move(line));
  }
  return out;
}

// The content stream that draws `lines` from the top of a page of `height` points down, or from
// its bottom up.
std::string lines_content(const std::vector<std::string>& lines, int height, bool bottom_up) {
  std::string content = bottom_up ? "BT /F1 4 Tf 10 10 Td\n"
                                  : "BT /F1 4 Tf 5 TL 10 " + std::to_string(height - 7) + " Td\n";
  for (const std::string& line : lines) {
    content += "(" + line + (bottom_up ? ") Tj 0 5 Td\n" : ") '\n");
  }
  return content + "ET\n";
}

// The page text of `lines` in the given order, as poppler gives it either way.
std::string lines_text(const std::vector<std::string>& lines, bool reversed) {
  std::string text;
  auto add = [&](const std::string& line) { text += line + "\n"; };
  if (reversed) {
    std::for_each(lines.rbegin(), lines.rend(), add);
  } else {
    std::for_each(lines.begin(), lines.end(), add);
  }
  return text + "\f";
}

// A dense page of ordinary text: `lines` lines of `words` six-letter words in 4-point type on
// a letter page, and the text poppler gives for it.
std::pair<std::string, std::string> dense_page_pdf(int lines, int words) {
  const std::vector<std::string> text = dense_lines(lines, words);
  return {text_page_pdf(lines_content(text, 792, /*bottom_up=*/false), 612, 792),
          lines_text(text, /*reversed=*/false)};
}

// A workbook listing `sheets` sheets that all name one sheet part of `rows` empty rows: no
// text at all, however long it is read.
std::string many_empty_sheets_xlsx(int sheets, int rows) {
  std::string workbook =
      "<workbook xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/"
      "relationships\"><sheets>";
  for (int i = 1; i <= sheets; ++i) {
    workbook += "<sheet name=\"S" + std::to_string(i) + "\" sheetId=\"" + std::to_string(i) +
                "\" r:id=\"rId1\"/>";
  }
  workbook += "</sheets></workbook>";
  std::string part = "<worksheet><sheetData>";
  for (int i = 0; i < rows; ++i) part += "<row/>";
  part += "</sheetData></worksheet>";
  return make_zip({{"xl/workbook.xml", workbook},
                   {"xl/_rels/workbook.xml.rels",
                    "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/>"
                    "</Relationships>"},
                   {"xl/worksheets/sheet1.xml", part}},
                  /*deflate=*/true);
}

struct PageFiller {
  const char* name;
  std::string_view unit;
};
// Operators that draw nothing, and blanks with no operator at all: poppler loops over the one
// in its operator loop, over the other only in its reading of the stream.
constexpr PageFiller kPageFillers[] = {{"operators", "q Q\n"}, {"blanks", "               \n"}};
constexpr std::size_t kHugePage = std::size_t{64} << 20;  // inflated bytes of filler

TEST(ExtractTimeBudget, AHugePageIsAskedWhileItIsRead) {
  TempDir dir;
  for (const PageFiller& filler : kPageFillers) {
    SCOPED_TRACE(filler.name);
    auto path = dir.write(std::string(filler.name) + ".pdf",
                          one_page_pdf(filler.unit, kHugePage / filler.unit.size()));
    // Asked only before the file is opened and before its only page, the stop request would
    // let the page be read to its end; asked while the page is read, it ends it. (A small page
    // of the same kind is asked a few hundred times in all.)
    int asked = 0;
    EXPECT_EQ(extract_text(path, [&] { return ++asked == 1000; }), ExtractionOutcome::stopped());
    EXPECT_EQ(asked, 1000);
  }
}

TEST(ExtractTimeBudget, AHugePageFailsWithTheReasonOnceTheBudgetIsSpent) {
  TempDir dir;
  for (const PageFiller& filler : kPageFillers) {
    SCOPED_TRACE(filler.name);
    auto path = dir.write(std::string(filler.name) + ".pdf",
                          one_page_pdf(filler.unit, kHugePage / filler.unit.size()));
    EXPECT_EQ(extract_text(path, {}, 30ms),
              ExtractionOutcome::failed("reading took longer than 30 ms"));
    ExtractLimits limits({}, kMaxExtractedText, 30ms);
    auto text = extract_pdf_text(path, limits);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().kind, ExtractError::Kind::TimedOut);
    EXPECT_EQ(text.error().message, "reading took longer than 30 ms");
    // A stop request that comes after the budget ran out still ends the file as stopped.
    bool stop = false;
    ExtractLimits late([&] { return stop; }, kMaxExtractedText, 0ms);
    EXPECT_EQ(late.check_stop().error().kind, ExtractError::Kind::TimedOut);
    stop = true;
    EXPECT_EQ(late.check_stop().error().kind, ExtractError::Kind::Stopped);
  }
}

TEST(ExtractTimeBudget, SheetsWithoutTextAreAskedOneByOne) {
  TempDir dir;
  auto path = dir.write("sheets.xlsx", many_empty_sheets_xlsx(1000, 20'000));
  int asked = 0;
  EXPECT_EQ(extract_text(path, [&] { return ++asked == 500; }), ExtractionOutcome::stopped());
  EXPECT_EQ(asked, 500);
  EXPECT_EQ(extract_text(path, {}, 30ms),
            ExtractionOutcome::failed("reading took longer than 30 ms"));
}

TEST(ExtractTimeBudget, FilesReadWithinTheBudgetKeepTheirText) {
  TempDir dir;
  auto small_page = dir.write("small.pdf", one_page_pdf("q Q\n", 1000));
  EXPECT_EQ(extract_text(small_page, {}, kExtractTimeBudget),
            ExtractionOutcome::of_text("Budget\n\f"));
  auto few_sheets = dir.write("few.xlsx", many_empty_sheets_xlsx(3, 10));
  EXPECT_EQ(extract_text(few_sheets, {}, kExtractTimeBudget), ExtractionOutcome::of_text(""));
  for (const char* name : {"letter.pdf", "letter.docx", "workbook.xlsx", "workbook.xls"}) {
    SCOPED_TRACE(name);
    const ExtractionOutcome outcome = extract_text(fixture_path(name), {}, kExtractTimeBudget);
    EXPECT_TRUE(outcome.is_text());
    EXPECT_EQ(outcome, extract_text(fixture_path(name)));
    // With no time at all, every kind that is read fails with the reason.
    EXPECT_EQ(extract_text(fixture_path(name), {}, 0ms),
              ExtractionOutcome::failed("reading took longer than 0 ms"));
  }
  // A kind that is never read is not failed by the clock.
  EXPECT_EQ(extract_text(dir.write("photo.jpeg", "x"), {}, 0ms),
            ExtractionOutcome::not_supported());
}

// The words of a page are counted in poppler's private members: a poppler that kept them
// elsewhere would count none and lay out every page, however costly (this test comes first so
// that it says so at once, before the next one spends minutes in a layout). A page of exactly the
// ceiling's words is laid out (its lines, drawn from the bottom up, come top-down) and one of
// a word more is not (its lines come in the order they are drawn).
TEST(ExtractTimeBudget, PagesAboveTheWordCeilingAreNotLaidOut) {
  static_assert(kMaxLaidOutPdfPageWords % 30 == 0);
  const int lines = static_cast<int>(kMaxLaidOutPdfPageWords / 30), height = 5 * lines + 30;
  TempDir dir;
  for (int extra : {0, 1}) {
    SCOPED_TRACE(extra);
    const std::vector<std::string> text = dense_lines(lines, 30, extra);
    auto path =
        dir.write("ceiling.pdf", text_page_pdf(lines_content(text, height, true), 612, height));
    const bool laid_out = extra == 0;
    EXPECT_EQ(extract_text(path), ExtractionOutcome::of_text(lines_text(text, laid_out)));
  }
}

// Laying a page out is one call of poppler that nothing can interrupt, and 40,000 scattered
// letters would hold it for minutes: such a page is drawn a second time in raw order instead,
// and gives all its letters in the order they are drawn. That drawing is asked like the first:
// a stop request that comes while it runs ends it as Stopped. A dense page of ordinary text is
// laid out as ever.
TEST(ExtractTimeBudget, APageTooCostlyToLayOutGivesItsWordsAsDrawn) {
  TempDir dir;
  const auto [scattered_pdf, letters] = scattered_letters_pdf(40'000);
  auto scattered = dir.write("scattered.pdf", scattered_pdf);
  int asked = 0;
  const ExtractionOutcome outcome = extract_text(scattered, [&] { return ++asked < 0; });
  ASSERT_TRUE(outcome.is_text());
  std::string drawn = outcome.text;
  std::erase_if(drawn, [](char c) { return c == ' ' || c == '\n' || c == '\f'; });
  EXPECT_EQ(drawn.size(), letters.size());
  EXPECT_TRUE(drawn == letters);  // not printed: 40,000 letters
  // The raw-order drawing asks as often as the first one; a stop request half way through it
  // ends the file there.
  const int in_all = asked;
  asked = 0;
  EXPECT_EQ(extract_text(scattered, [&] { return ++asked == in_all * 3 / 4; }),
            ExtractionOutcome::stopped());
  EXPECT_EQ(asked, in_all * 3 / 4);

  const auto [dense, dense_text] = dense_page_pdf(150, 30);
  auto dense_path = dir.write("dense.pdf", dense);
  EXPECT_EQ(extract_text(dense_path), ExtractionOutcome::of_text(dense_text));
}

// A file that runs out of time fails with the budget's reason wherever its time runs out: while
// it is opened, while a page is drawn, or just before a page is laid out (the layout no longer
// fits, and the page is drawn in raw order, which the clock ends like any drawing). Its pages
// give the same text laid out and in raw order, so a file read in time has its whole text.
TEST(ExtractTimeBudget, AFileOutOfTimeFailsWithTheBudgetsReason) {
  TempDir dir;
  const std::vector<std::string> lines = dense_lines(40, 25);
  auto path =
      dir.write("manual.pdf", text_page_pdf(lines_content(lines, 792, false), 612, 792, 60));
  std::string whole;
  for (int i = 0; i < 60; ++i) whole += (i > 0 ? "\n" : "") + lines_text(lines, false);
  EXPECT_EQ(extract_text(path), ExtractionOutcome::of_text(whole));
  for (const std::chrono::milliseconds budget : {0ms, 1ms, 5ms, 20ms, 50ms, 100ms, 200ms}) {
    SCOPED_TRACE(budget.count());
    const ExtractionOutcome outcome = extract_text(path, {}, budget);
    if (outcome.is_text()) {
      EXPECT_EQ(outcome, ExtractionOutcome::of_text(whole));
    } else {
      EXPECT_EQ(outcome, ExtractionOutcome::failed("reading took longer than " +
                                                   describe_time_budget(budget)));
    }
  }
}

TEST(ExtractTimeBudget, TheReasonNamesTheBudget) {
  const std::pair<std::chrono::milliseconds, const char*> cases[] = {
      {kExtractTimeBudget, "3 minutes"},
      {1min, "1 minute"},
      {90s, "90 seconds"},
      {1s, "1 second"},
      {1500ms, "1500 ms"},
      {50ms, "50 ms"},
      {0ms, "0 ms"}};
  for (const auto& [budget, text] : cases) EXPECT_EQ(describe_time_budget(budget), text);
}

}  // namespace
}  // namespace folioscan
