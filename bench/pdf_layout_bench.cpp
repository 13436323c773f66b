// How long poppler's text layout of one PDF page takes as its words grow, by the shape of the
// page: plain lines of text, letters strewn at random angles over a large page, rotated words
// and a grid of letters. Each case draws and lays out one generated page with poppler's
// plain-text output (the physical layout the PDF reader uses) and reports the words poppler
// gathered (counted on a raw-order pass, which breaks words the same way) and the time divided
// by words^2.5: the PDF reader's worst-case cost model takes 1.2e-9 s for that constant, which
// every shape here must stay under. The last case is the reader itself on a page it refuses to
// lay out: what the refusal costs.
#include <GlobalParams.h>
#include <PDFDoc.h>
#include <Stream.h>
#include <TextOutputDev.h>
#include <benchmark/benchmark.h>
#include <goo/GooString.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "src/extract/extract_limits.h"
#include "src/extract/pdf_reader.h"
#include "src/extract/test_files.h"

namespace folioscan {
namespace {

enum Shape { kPlain, kStrewnLetters, kRotatedWords, kLetterGrid };

// A page of `n` words (letters for the strewn and grid shapes) of the given shape.
std::string shape_pdf(Shape shape, int n) {
  std::mt19937 random(42);
  auto letters = [&](int count) {
    std::string s;
    for (int i = 0; i < count; ++i) s += static_cast<char>('a' + random() % 26);
    return s;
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
  }
  const int grid_side = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(n))));
  for (int i = 0; shape != kPlain && i < n; ++i) {
    double angle = 0;
    int x = 0, y = 0;
    if (shape == kLetterGrid) {
      x = 20 + i % grid_side * (13000 / grid_side);
      y = 20 + i / grid_side * (13000 / grid_side);
    } else {
      angle = static_cast<double>(random() % 3600) / 10 * M_PI / 180;
      x = 20 + static_cast<int>(random() % (side - 40));
      y = 20 + static_cast<int>(random() % (side - 40));
    }
    std::snprintf(op, sizeof op, "%.4f %.4f %.4f %.4f %d %d Tm (%s) Tj\n", std::cos(angle),
                  std::sin(angle), -std::sin(angle), std::cos(angle), x, y,
                  letters(shape == kRotatedWords ? 2 : 1).c_str());
    content += op;
  }
  return testing::text_page_pdf(content + "ET\n", side, side);
}

void discard(void*, const char*, int) {}

// Draws page 1 of `pdf` into `output`.
void draw(const std::string& pdf, TextOutputDev& output) {
  PDFDoc document(new MemStream(pdf.data(), 0, static_cast<Goffset>(pdf.size()), Object(objNull)),
                  GooString(""), GooString(""));
  document.displayPage(&output, 1, 72, 72, 0, false, true, false);
}

void BM_PageLayout(benchmark::State& state) {
  static GlobalParamsIniter params([](ErrorCategory, Goffset, const char*) {});
  const std::string pdf = shape_pdf(static_cast<Shape>(state.range(0)), state.range(1));
  TextOutputDev raw(&discard, nullptr, /*physLayoutA=*/false, 0, /*rawOrderA=*/true);
  draw(pdf, raw);
  const double words = raw.makeWordList()->getLength();
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    TextOutputDev output(&discard, nullptr, /*physLayoutA=*/true, 0, /*rawOrderA=*/false);
    draw(pdf, output);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["words"] = words;
  // The cost model's constant as this run measures it, in units of 1e-9 s.
  state.counters["per_words^2.5_ns"] =
      seconds / static_cast<double>(state.iterations()) / std::pow(words, 2.5) * 1e9;
}
BENCHMARK(BM_PageLayout)
    ->ArgNames({"shape", "n"})
    ->ArgsProduct({{kPlain}, {10'000, 80'000}})
    ->ArgsProduct({{kStrewnLetters, kRotatedWords, kLetterGrid}, {2'000, 4'000, 8'000}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// The reader on 40,000 strewn letters under the 3-minute budget: drawn, counted and refused.
void BM_RefusedPage(benchmark::State& state) {
  testing::TempDir dir;
  const auto path = dir.write("strewn.pdf", shape_pdf(kStrewnLetters, 40'000));
  for (auto _ : state) {
    ExtractLimits limits;
    auto text = extract_pdf_text(path, limits);
    if (text) state.SkipWithError("the page was laid out");
  }
}
BENCHMARK(BM_RefusedPage)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace folioscan

BENCHMARK_MAIN();
