// How long poppler's text layout of one PDF page takes as its words grow, by the shape of the
// page: plain lines of text, letters strewn at random angles over a large page, rotated words
// and a grid of letters. Each case draws and lays out one generated page with poppler's
// plain-text output (the physical layout the PDF reader uses) and reports the words poppler
// gathered (counted on a raw-order pass, which breaks words the same way) and the time divided
// by words^2.5: the PDF reader's worst-case cost model takes 1.2e-9 s for that constant, which
// every shape here must stay under. The costly shapes are measured at and around the word count
// above which the reader draws a page in raw order instead of laying it out: the layout of such
// a page is the longest a stop request can wait.
//
// The reader's own cases: whole pages read by the reader (dense pages of ordinary shapes, and
// pages above the ceiling that are drawn a second time in raw order), the memory a file of many
// pages above the ceiling leaves behind, and how long after a stop request, asked half a second
// or a second into the reading, the reader returns.
#include <GlobalParams.h>
#include <PDFDoc.h>
#include <Stream.h>
#include <TextOutputDev.h>
#include <benchmark/benchmark.h>
#include <goo/GooString.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "src/extract/extract_limits.h"
#include "src/extract/pdf_reader.h"
#include "src/extract/test_files.h"

namespace folioscan {
namespace {

enum Shape { kPlain, kStrewnLetters, kRotatedWords, kLetterGrid, kTable, kOcrLike, kFourRotations };

// A page of `n` words (letters for the strewn and grid shapes) of the given shape: plain lines
// of six-letter words in columns on a large page; single letters or two-letter words strewn at
// random angles (all four rotations; poppler breaks most of the words in two); four-letter words
// at random spots, each upright or turned a quarter, half or three quarters; a square grid of
// letters; a table of five-letter cells in 6-point type on an A0 sheet, 80 to a row; lines of words
// each placed on its own with the small shifts in position, size and angle of a scanned page's text
// layer. The file has one such page, or `pages` pages that all draw it.
std::string shape_pdf(Shape shape, int n, int pages = 1) {
  auto pdf = [pages](const std::string& content, int width, int height) {
    return testing::text_page_pdf(content, width, height, pages);
  };
  std::mt19937 random(42);
  auto letters = [&](int count) {
    std::string s;
    for (int i = 0; i < count; ++i) s += static_cast<char>('a' + random() % 26);
    return s;
  };
  auto jitter = [&](double amplitude) {
    return amplitude * (static_cast<double>(random() % 2001) / 1000 - 1);
  };
  std::string content = "BT /F1 10 Tf\n";
  char op[160];
  const int side = 14000;
  if (shape == kPlain) {
    content += "12 TL 20 13980 Td\n";
    for (int i = 0; i < n; i += 12) {
      std::string line;
      for (int j = i; j < std::min(n, i + 12); ++j) line += letters(6) + " ";
      // A new column of lines every 1,100 lines keeps every line on the page.
      if (i / 12 % 1100 == 0 && i > 0) content += "500 13200 Td\n";
      content += "(" + line + ") '\n";
    }
    return pdf(content + "ET\n", side, side);
  }
  if (shape == kTable) {
    const int columns = 80, rows = (n + columns - 1) / columns;
    content = "BT /F1 6 Tf\n";
    for (int i = 0; i < n; ++i) {
      std::snprintf(op, sizeof op, "1 0 0 1 %.2f %.2f Tm (%s) Tj\n", 10 + i % columns * 29.6,
                    3360 - (i / columns + 1) * (3340.0 / rows), letters(5).c_str());
      content += op;
    }
    return pdf(content + "ET\n", 2384, 3370);
  }
  if (shape == kOcrLike) {
    for (int i = 0; i < n; ++i) {
      const int line = i / 12, column = line / 1100;
      const double angle = jitter(0.3) * M_PI / 180, size = 10 + jitter(0.5);
      std::snprintf(op, sizeof op, "%.4f %.4f %.4f %.4f %.2f %.2f Tm (%s) Tj\n",
                    size / 10 * std::cos(angle), size / 10 * std::sin(angle),
                    -size / 10 * std::sin(angle), size / 10 * std::cos(angle),
                    20 + column * 500 + i % 12 * 40 + jitter(1),
                    13980 - line % 1100 * 12 + jitter(0.8), letters(6).c_str());
      content += op;
    }
    return pdf(content + "ET\n", side, side);
  }
  const int grid_side = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(n))));
  for (int i = 0; i < n; ++i) {
    double angle = 0;
    int x = 0, y = 0;
    if (shape == kFourRotations) {
      angle = static_cast<double>(random() % 4) * M_PI / 2;
      x = 20 + static_cast<int>(random() % (side - 40));
      y = 20 + static_cast<int>(random() % (side - 40));
    } else if (shape == kLetterGrid) {
      x = 20 + i % grid_side * (13000 / grid_side);
      y = 20 + i / grid_side * (13000 / grid_side);
    } else {
      angle = static_cast<double>(random() % 3600) / 10 * M_PI / 180;
      x = 20 + static_cast<int>(random() % (side - 40));
      y = 20 + static_cast<int>(random() % (side - 40));
    }
    std::snprintf(op, sizeof op, "%.4f %.4f %.4f %.4f %d %d Tm (%s) Tj\n", std::cos(angle),
                  std::sin(angle), -std::sin(angle), std::cos(angle), x, y,
                  letters(shape == kRotatedWords    ? 2
                          : shape == kFourRotations ? 4
                                                    : 1)
                      .c_str());
    content += op;
  }
  return pdf(content + "ET\n", side, side);
}

void discard(void*, const char*, int) {}

// Draws page 1 of `pdf` into `output`.
void draw(const std::string& pdf, TextOutputDev& output) {
  PDFDoc document(new MemStream(pdf.data(), 0, static_cast<Goffset>(pdf.size()), Object(objNull)),
                  GooString(""), GooString(""));
  document.displayPage(&output, 1, 72, 72, 0, false, true, false);
}

void init_poppler() {
  static GlobalParamsIniter params([](ErrorCategory, Goffset, const char*) {});
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The words poppler gathers on page 1 of `pdf`, counted on a raw-order pass, which breaks words
// as the layout does: the count the reader holds against its ceiling.
double page_words(const std::string& pdf) {
  init_poppler();
  TextOutputDev raw(&discard, nullptr, /*physLayoutA=*/false, 0, /*rawOrderA=*/true);
  draw(pdf, raw);
  return raw.makeWordList()->getLength();
}

void BM_PageLayout(benchmark::State& state) {
  const std::string pdf = shape_pdf(static_cast<Shape>(state.range(0)), state.range(1));
  const double words = page_words(pdf);
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    TextOutputDev output(&discard, nullptr, /*physLayoutA=*/true, 0, /*rawOrderA=*/false);
    draw(pdf, output);
    seconds += seconds_since(start);
  }
  state.counters["words"] = words;
  // The cost model's constant as this run measures it, in units of 1e-9 s.
  state.counters["per_words^2.5_ns"] =
      seconds / static_cast<double>(state.iterations()) / std::pow(words, 2.5) * 1e9;
}
BENCHMARK(BM_PageLayout)
    ->ArgNames({"shape", "n"})
    ->ArgsProduct({{kPlain}, {10'000, 80'000}})
    ->ArgsProduct({{kStrewnLetters, kFourRotations, kLetterGrid}, {2'000, 5'000, 6'000, 7'000}})
    // About 3,700, 5,500, 6,500 and 7,400 words.
    ->ArgsProduct({{kRotatedWords}, {2'000, 3'000, 3'500, 4'000}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// The page of the case's shape and size as a file in `dir`, its words counted for the report.
std::filesystem::path write_shape_page(benchmark::State& state, const testing::TempDir& dir) {
  const std::string pdf = shape_pdf(static_cast<Shape>(state.range(0)), state.range(1));
  state.counters["words"] = page_words(pdf);
  return dir.write("page.pdf", pdf);
}

// The reader on one page under the 3-minute budget, with the seconds it took: dense pages of
// ordinary shapes, and pages above the layout ceiling, drawn a second time in raw order.
void BM_ReaderPage(benchmark::State& state) {
  testing::TempDir dir;
  const auto path = write_shape_page(state, dir);
  for (auto _ : state) {
    ExtractLimits limits;
    auto text = extract_pdf_text(path, limits);
    if (!text) state.SkipWithError(text.error().message.c_str());
    if (text) state.counters["text_bytes"] = static_cast<double>(text->size());
  }
}
BENCHMARK(BM_ReaderPage)
    ->ArgNames({"shape", "n"})
    ->Args({kPlain, 25'000})
    ->Args({kTable, 20'000})
    ->Args({kOcrLike, 20'636})
    ->Args({kStrewnLetters, 10'000})
    ->Args({kFourRotations, 19'000})
    ->Args({kStrewnLetters, 40'000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// Memory the process holds: what the heap has in use, and the resident set now and at its peak.
struct Memory {
  double heap_mb, rss_mb, peak_rss_mb;
};
Memory memory_now() {
  long pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return {static_cast<double>(mallinfo2().uordblks) / (1 << 20),
          static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20),
          static_cast<double>(usage.ru_maxrss) / 1024};
}

// The reader on a file of many pages above the ceiling (plain lines of text: cheap to draw, each
// drawn a second time in raw order), and what the reading leaves behind: the heap it still has in
// use and the resident set it grew by once the text is gone; the words of a page drawn but not
// laid out must not outlive it. Peak RSS is the process's (run the case alone to read it).
void BM_ReaderManyPages(benchmark::State& state) {
  testing::TempDir dir;
  const std::string pdf =
      shape_pdf(kPlain, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  state.counters["words_per_page"] = page_words(pdf);
  const auto path = dir.write("pages.pdf", pdf);
  for (auto _ : state) {
    const Memory before = memory_now();
    {
      ExtractLimits limits;
      auto text = extract_pdf_text(path, limits);
      if (!text) state.SkipWithError(text.error().message.c_str());
      if (text) state.counters["text_bytes"] = static_cast<double>(text->size());
    }
    const Memory after = memory_now();
    state.counters["heap_left_mb"] = after.heap_mb - before.heap_mb;
    state.counters["rss_growth_mb"] = after.rss_mb - before.rss_mb;
    state.counters["peak_rss_mb"] = after.peak_rss_mb;
  }
}
BENCHMARK(BM_ReaderManyPages)
    ->ArgNames({"n", "pages"})
    ->Args({6'600, 1})
    ->Args({6'600, 50})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// The reader with a stop request that comes `stop_ms` after the reading starts: when the reader
// then returns (answered_s, from the start) and how long after the stop (0 when it finished
// before). On a page it lays out, the stop request waits for the layout; on one it draws in raw
// order, only for the next abort check.
void BM_StopRequest(benchmark::State& state) {
  testing::TempDir dir;
  const auto path = write_shape_page(state, dir);
  const double stop_at = static_cast<double>(state.range(2)) / 1000;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    ExtractLimits limits([&] { return seconds_since(start) >= stop_at; });
    auto text = extract_pdf_text(path, limits);
    const double took = seconds_since(start);
    state.counters["stopped"] = !text && text.error().kind == ExtractError::Kind::Stopped;
    state.counters["answered_s"] = took;
    state.counters["wait_after_stop_s"] = std::max(0.0, took - stop_at);
  }
}
BENCHMARK(BM_StopRequest)
    ->ArgNames({"shape", "n", "stop_ms"})
    // At the ceiling: the longest a stop request can wait for a layout.
    ->ArgsProduct({{kStrewnLetters, kFourRotations, kLetterGrid}, {6'000}, {500, 1'000}})
    ->Args({kRotatedWords, 3'200, 1'000})
    // Above it.
    ->Args({kStrewnLetters, 10'000, 1'000})
    ->Args({kFourRotations, 19'000, 1'000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
}  // namespace folioscan

BENCHMARK_MAIN();
