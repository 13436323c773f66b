// Extraction throughput per kind, in bytes of extracted text per second. Text, web pages, Word
// documents and workbooks are scaled-up versions of the fixtures' content built at start-up;
// doc, xls and pdf use the committed fixtures as they are (no writer for them here), and the
// BIFF cell reader is also measured on a large generated stream. The peak memory of one
// extraction of a web page and a Word document of the largest size an indexing run reads is
// measured in a child process of its own, so that neither the corpus nor earlier cases count.
// Web pages are also measured on real pages (FOLIOSCAN_HTML_PAGES names a folder of them, as
// bench/fetch_html_pages.sh gathers; skipped without it), on all of them joined into one page,
// and on generated pages of the size an indexing run reads that make the parser work hardest.
// Word documents are also measured on one paragraph declaring 60,000 namespace prefixes, all of
// one std::hash value (as a file can choose them) or random letters of the same length.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "src/extract/biff_workbook.h"
#include "src/extract/extract.h"
#include "src/extract/extract_limits.h"
#include "src/extract/html_tag_scan.h"
#include "src/extract/html_text.h"
#include "src/extract/spreadsheet_reader.h"
#include "src/extract/test_files.h"
#include "src/extract/xlsx_workbook.h"

namespace folioscan {
namespace {

using testing::TempDir;

constexpr int kParagraphs = 20000;

const TempDir& corpus() {
  static const TempDir* dir = [] {
    auto* d = new TempDir;
    std::string txt, html, docx = "<w:document><w:body>", sheet = "<worksheet><sheetData>";
    for (int i = 0; i < kParagraphs; ++i) {
      std::string line = "Paragraph " + std::to_string(i) +
                         ": the parties agree that Fish & Chips R&D fees are due.";
      txt += line + "\n";
      html += "<p class=\"x\">" + line + "</p>\n";
      docx += "<w:p><w:r><w:t>Paragraph " + std::to_string(i) +
              ": the parties agree that Fish &amp; Chips R&amp;D fees are due.</w:t></w:r></w:p>";
      sheet += "<row r=\"" + std::to_string(i + 1) + "\"><c r=\"A" + std::to_string(i + 1) +
               "\" t=\"inlineStr\"><is><t>Client " + std::to_string(i) + "</t></is></c><c r=\"B" +
               std::to_string(i + 1) + "\"><v>" + std::to_string(i * 0.25) + "</v></c></row>";
    }
    docx += "</w:body></w:document>";
    sheet += "</sheetData></worksheet>";
    d->write("scaled.txt", txt);
    d->write("scaled.html", html);
    d->write("scaled.docx", testing::make_zip({{"word/document.xml", docx}}, true));
    // One run nested 400,000 deep, each level declaring a namespace: 24 KB of package.
    std::string nested =
        "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
        "<w:body><w:p>";
    for (int i = 0; i < 400'000; ++i) nested += "<w:r xmlns:y=\"urn:y\">";
    nested += "<w:t>deep</w:t>";
    for (int i = 0; i < 400'000; ++i) nested += "</w:r>";
    nested += "</w:p></w:body></w:document>";
    d->write("nested.docx", testing::make_zip({{"word/document.xml", nested}}, true));
    d->write("scaled.xlsx",
             testing::make_zip(
                 {{"xl/workbook.xml",
                   "<workbook xmlns:r=\"r\"><sheets><sheet name=\"S\" r:id=\"rId1\"/></sheets>"
                   "</workbook>"},
                  {"xl/_rels/workbook.xml.rels",
                   "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/>"
                   "</Relationships>"},
                  {"xl/worksheets/sheet1.xml", sheet}},
                 true));
    return d;
  }();
  return *dir;
}

// Web-page markup of the kinds that real pages mix: blocks, inline tags inside words, references,
// a script and a comment.
std::string html_paragraph(int i) {
  return "<div class=\"entry\"><h2 id=\"s" + std::to_string(i) + "\">Section " + std::to_string(i) +
         "</h2><p>The parties agree that <b>Fish</b> &amp; <i>Chips</i> " +
         "R&amp;D fees are due&nbsp;on <a href=\"#n" + std::to_string(i) +
         "\">time</a>.</p><ul><li>first</li><li>second&#8212;third</li></ul>" +
         "<script>var x = " + std::to_string(i) + ";</script><!-- note --></div>\n";
}

// The largest file an indexing run reads.
constexpr std::size_t kLargestFile = std::size_t{64} << 20;

const std::filesystem::path& large_page() {
  static const std::filesystem::path path = [] {
    std::string html = "<!DOCTYPE html><html><head><title>Large</title></head><body>\n";
    for (int i = 0; html.size() < kLargestFile - 1024; ++i) html += html_paragraph(i);
    html += "</body></html>\n";
    return corpus().write("large.html", html);
  }();
  return path;
}

const std::filesystem::path& large_docx() {
  static const std::filesystem::path path = [] {
    std::string xml = "<w:document><w:body>";
    for (int i = 0; xml.size() < kLargestFile - 1024; ++i) {
      xml += "<w:p><w:r><w:t xml:space=\"preserve\">Paragraph " + std::to_string(i) +
             ": the parties agree that Fish &amp; Chips </w:t></w:r><w:r><w:rPr><w:b/></w:rPr>"
             "<w:t>R&amp;</w:t></w:r><w:r><w:t>D fees are due.</w:t></w:r></w:p>";
    }
    xml += "</w:body></w:document>";
    return corpus().write("large.docx", testing::make_zip({{"word/document.xml", xml}}, true));
  }();
  return path;
}

// One paragraph declaring 60,000 prefixes of 264 bytes (16 MB of document).
std::filesystem::path write_prefixes_docx(const char* name, bool one_hash) {
  constexpr int kChunks = 16;
  std::mt19937 random(7);
  std::string xml =
      "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
      "<w:body><w:p";
  for (uint64_t i = 0; i < 60'000; ++i) {
    std::string prefix = testing::same_hash_name(kChunks, i);
    if (!one_hash) {
      for (char& c : prefix) c = static_cast<char>('a' + random() % 26);
    }
    xml += " xmlns:" + prefix + "=\"urn:y\"";
  }
  xml += "><w:r><w:t>declared</w:t></w:r></w:p></w:body></w:document>";
  return corpus().write(name, testing::make_zip({{"word/document.xml", xml}}, true));
}

const std::filesystem::path& prefixes_of_one_hash() {
  static const std::filesystem::path path = write_prefixes_docx("one_hash.docx", true);
  return path;
}

const std::filesystem::path& random_prefixes() {
  static const std::filesystem::path path = write_prefixes_docx("random_prefixes.docx", false);
  return path;
}

// Resident bytes of this process now, or at its peak.
uint64_t status_bytes(const char* field) {
  std::ifstream status("/proc/self/status");
  const std::string key = std::string(field) + ":";
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key, 0) == 0) return std::strtoull(line.c_str() + key.size(), nullptr, 10) << 10;
  }
  return 0;
}

// One extraction in a forked child: how far above its resident size at the start its peak rose
// (the peak is reset first, as the child inherits its parent's), and the text's size.
void BM_PeakMemory(benchmark::State& state, const std::filesystem::path& (*file)()) {
  const std::filesystem::path& path = file();
  uint64_t figures[2] = {0, 0};
  for (auto _ : state) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return state.SkipWithError("pipe failed");
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (std::FILE* refs = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", refs);
        std::fclose(refs);
      }
      const uint64_t before = status_bytes("VmRSS");
      auto outcome = extract_text(path);
      const uint64_t out[2] = {status_bytes("VmHWM") - before,
                               outcome.is_text() ? outcome.text.size() : 0};
      (void)!::write(fds[1], out, sizeof out);
      ::_exit(0);
    }
    ::close(fds[1]);
    (void)!::read(fds[0], figures, sizeof figures);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  if (figures[1] == 0) state.SkipWithError("extraction failed");
  state.SetBytesProcessed(static_cast<int64_t>(figures[1] * state.iterations()));
  state.counters["file_MiB"] = static_cast<double>(std::filesystem::file_size(path)) / (1 << 20);
  state.counters["peak_MiB"] = static_cast<double>(figures[0]) / (1 << 20);
}

void extract_file(benchmark::State& state, const std::filesystem::path& path) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto outcome = extract_text(path);
    if (!outcome.is_text()) state.SkipWithError("extraction failed");
    bytes += outcome.text.size();
    benchmark::DoNotOptimize(outcome);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_Scaled(benchmark::State& state, const char* name) {
  extract_file(state, corpus().path() / name);
}
void BM_Declarations(benchmark::State& state, const std::filesystem::path& (*file)()) {
  extract_file(state, file());
}
void BM_Fixture(benchmark::State& state, const char* name) {
  extract_file(state, testing::fixture_path(name));
}

std::string le16(uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
std::string le32(uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }
std::string rec(uint16_t type, const std::string& data) {
  return le16(type) + le16(static_cast<uint16_t>(data.size())) + data;
}

void BM_BiffStream(benchmark::State& state) {
  std::string bof = rec(0x0809, le16(0x0600) + le16(0x0010) + std::string(12, '\0'));
  std::string sheet = bof;
  for (uint16_t row = 0; row < 60000; ++row) {
    std::string label = "Client " + std::to_string(row);
    sheet += rec(0x0204, le16(row) + le16(0) + le16(15) +
                             le16(static_cast<uint16_t>(label.size())) + '\0' + label);
    uint64_t bits = std::bit_cast<uint64_t>(row * 0.25);
    sheet +=
        rec(0x0203, le16(row) + le16(1) + le16(15) + le32(bits & 0xFFFFFFFF) + le32(bits >> 32));
  }
  sheet += rec(0x000A, "");
  std::string globals_tail = std::string("\0\0", 2) + '\x01' + '\0' + "S";
  std::string probe = bof + rec(0x0085, le32(0) + globals_tail) + rec(0x000A, "");
  std::string stream = bof + rec(0x0085, le32(static_cast<uint32_t>(probe.size())) + globals_tail) +
                       rec(0x000A, "") + sheet;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto book = parse_biff_stream(std::vector<uint8_t>(stream.begin(), stream.end()));
    auto text = workbook_text(**book);
    if (!text) state.SkipWithError("workbook text failed");
    bytes += text->size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// One large sheet part parsed and sorted: throughput in XML bytes, and what its cells hold
// (their bytes per byte of XML; the part itself is the other 1x of the peak).
void BM_XlsxSheetCells(benchmark::State& state) {
  std::string xml = "<worksheet><sheetData>";
  for (int r = 1; r <= 200000; ++r) {
    const std::string n = std::to_string(r);
    xml += "<row r=\"" + n + "\"><c r=\"A" + n + "\" t=\"s\"><v>" + std::to_string(r % 50) +
           "</v></c><c r=\"B" + n + "\"><v>" + std::to_string(r * 0.25) + "</v></c></row>";
  }
  xml += "</sheetData></worksheet>";
  auto shared = std::make_shared<const std::vector<std::string>>(50, std::string("Client"));
  double ratio = 0;
  for (auto _ : state) {
    auto cells = parse_xlsx_sheet(xml, shared);
    if (!cells) state.SkipWithError("sheet failed");
    cells->sort();
    ratio = static_cast<double>(cells->memory_bytes()) / static_cast<double>(xml.size());
    benchmark::DoNotOptimize(cells);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * xml.size()));
  state.counters["cell_bytes_per_xml_byte"] = ratio;
}

// The real pages of FOLIOSCAN_HTML_PAGES (every .htm and .html below it, in name order), read
// once; empty without the variable.
const std::vector<std::string>& real_pages() {
  static const std::vector<std::string> pages = [] {
    std::vector<std::string> read;
    const char* root = std::getenv("FOLIOSCAN_HTML_PAGES");
    if (!root || !std::filesystem::is_directory(root)) return read;
    std::vector<std::filesystem::path> paths;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      const auto ext = entry.path().extension();
      if (entry.is_regular_file() && (ext == ".html" || ext == ".htm")) {
        paths.push_back(entry.path());
      }
    }
    std::sort(paths.begin(), paths.end());
    for (const auto& path : paths) {
      std::ifstream in(path, std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      read.push_back(bytes.str());
    }
    return read;
  }();
  return pages;
}

// Throughput in bytes of page per second (the real pages' text is about 40% of them).
void measure_pages(benchmark::State& state, const std::vector<std::string>& pages) {
  if (pages.empty()) return state.SkipWithError("set FOLIOSCAN_HTML_PAGES to a folder of pages");
  std::size_t page_bytes = 0, text_bytes = 0;
  for (const auto& page : pages) page_bytes += page.size();
  for (auto _ : state) {
    text_bytes = 0;
    for (const auto& page : pages) {
      ExtractLimits limits;
      auto text = html_page_text(page, limits);
      if (!text) return state.SkipWithError("a page failed");
      text_bytes += text->size();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(page_bytes * state.iterations()));
  state.counters["pages"] = static_cast<double>(pages.size());
  state.counters["page_MB"] = static_cast<double>(page_bytes) / 1e6;
  state.counters["text_MB"] = static_cast<double>(text_bytes) / 1e6;
}

void BM_RealPages(benchmark::State& state) { measure_pages(state, real_pages()); }

// The pre-scan for start tags too long to read in the time left, alone, on the real pages: its
// share of BM_RealPages, which includes it.
void BM_RealPagesTagScan(benchmark::State& state) {
  const auto& pages = real_pages();
  if (pages.empty()) return state.SkipWithError("set FOLIOSCAN_HTML_PAGES to a folder of pages");
  std::size_t page_bytes = 0, most = 0;
  for (const auto& page : pages) page_bytes += page.size();
  for (auto _ : state) {
    for (const auto& page : pages)
      most = std::max(most, weigh_start_tags(page).heaviest.attributes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(page_bytes * state.iterations()));
  state.counters["most_attributes"] = static_cast<double>(most);
}

// The real pages joined into one, repeated up to 8 MB (a large manual saved as one page).
void BM_RealPagesJoined(benchmark::State& state) {
  static const std::vector<std::string> joined = [] {
    std::string page;
    const auto& pages = real_pages();
    while (!pages.empty() && page.size() < 8'000'000) {
      for (const auto& p : pages) {
        if (page.size() >= 8'000'000) break;
        page += p;
      }
    }
    return page.empty() ? std::vector<std::string>{} : std::vector<std::string>{page};
  }();
  measure_pages(state, joined);
}

// Generated pages that cost the parser the most per byte: bare '&' (ten million of them, and the
// largest file), and markup the parser reports an error for at every few bytes.
void BM_HardPage(benchmark::State& state, std::string unit, std::size_t size) {
  std::string page;
  page.reserve(size);
  while (page.size() + unit.size() <= size) page += unit;
  measure_pages(state, {page});
}

// End tags of elements that are not open after as many open ones: the parser looks for each
// through all of them.
void BM_StrayEndTags(benchmark::State& state, std::size_t open) {
  std::string page;
  for (std::size_t i = 0; i < open; ++i) page += "<b>";
  for (std::size_t i = 0; i < open; ++i) page += "</i>";
  measure_pages(state, {page});
}

// The attribute name `prefix` bytes of 'q' and `i` in letters.
std::string name_of(std::size_t i, std::size_t prefix) {
  std::string name(prefix, 'q');
  do {
    name.push_back(static_cast<char>('a' + i % 26));
    i /= 26;
  } while (i > 0);
  return name;
}

// One start tag of `count` distinct attribute names, each `prefix` bytes of 'q' and a count in
// letters: the parser compares each with every earlier one. 40,000 and 300,000 short names are
// refused before the parse (which would take seconds and more than a minute).
std::string tag_of_names(std::size_t count, std::size_t prefix) {
  std::string page = "<p ";
  for (std::size_t i = 0; i < count; ++i) page += name_of(i, prefix) + ' ';
  page += ">x</p>";
  return page;
}

void measure_tag(benchmark::State& state, const std::string& page) {
  for (auto _ : state) {
    ExtractLimits limits;
    auto text = html_page_text(page, limits);
    state.counters["refused"] = text ? 0 : 1;
  }
  state.SetBytesProcessed(static_cast<int64_t>(page.size() * state.iterations()));
  const StartTagWeight tag = weigh_start_tags(page).heaviest;
  state.counters["names"] = static_cast<double>(tag.attributes);
  state.counters["kept"] = static_cast<double>(tag.kept);
  state.counters["weight_s"] = worst_start_tag_time(tag).count();
}

void BM_TagOfNames(benchmark::State& state, std::size_t count, std::size_t prefix) {
  measure_tag(state, tag_of_names(count, prefix));
}

// Tags whose names are read again, which the parser drops after comparing each with the kept
// names up to the same one: 16,000 words of prose after a stray '<' (the rest of the paragraph
// is one tag), and one name 20,000 times.
std::string prose_after_stray_less_than() {
  return "<p>Then a<b " + testing::prose(16'000) + "</p>";
}
std::string tag_of_one_name() {
  std::string page = "<p ";
  for (int i = 0; i < 20'000; ++i) page += "x ";
  return page + ">x</p>";
}

void BM_TagOfRepeats(benchmark::State& state, std::string (*page)()) { measure_tag(state, page()); }

// The costliest repeats: `repeats` times the last of 1,000 names of 100 bytes that share 96, each
// compared with all 1,000 first.
void BM_RepeatsOfTheLastName(benchmark::State& state, std::size_t repeats) {
  std::string page = tag_of_names(1'000, 96);
  const std::string name = name_of(999, 96) + ' ';
  std::string all;
  for (std::size_t i = 0; i < repeats; ++i) all += name;
  measure_tag(state, page.insert(page.size() - std::string_view(">x</p>").size(), all));
}

// `tags` such tags of `count` names of 3 to 6 bytes, each within the time left, read under `budget`
// with a stop asked `stop_after` into the read (never when zero): the time until the outcome, and
// which it was (0 text, 1 refused before the parse or timed out, 2 stopped).
void BM_TagsOfNames(benchmark::State& state, std::size_t tags, std::size_t count,
                    std::chrono::milliseconds budget, std::chrono::milliseconds stop_after) {
  const std::string tag = tag_of_names(count, 2);
  std::string page;
  page.reserve(tag.size() * tags);
  for (std::size_t i = 0; i < tags; ++i) page += tag;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    ExtractLimits limits(
        [&] {
          return stop_after.count() > 0 && std::chrono::steady_clock::now() >= start + stop_after;
        },
        kMaxExtractedText, budget);
    auto text = html_page_text(page, limits);
    state.counters["outcome"] = text ? 0 : text.error().kind == ExtractError::Kind::Stopped ? 2 : 1;
  }
  state.counters["page_MB"] = static_cast<double>(page.size()) / 1e6;
}

BENCHMARK(BM_RealPages)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RealPagesTagScan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RealPagesJoined)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HardPage, ampersands_10M, "&", 10'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HardPage, ampersands_64MiB, "&", kLargestFile)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_HardPage, char_ref_no_digits_64MiB, "&#", kLargestFile)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_HardPage, unknown_refs_64MiB, "&a;", kLargestFile)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_HardPage, nested_anchors_64MiB, "<a>", kLargestFile)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
// The heaviest tags still read: the longest a stop request can wait inside one tag.
BENCHMARK_CAPTURE(BM_TagOfNames, names_13k_read, 13'000, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TagOfNames, long_names_3800_read, 3'800, 96)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TagOfNames, names_40k_refused, 40'000, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TagOfNames, names_300k_refused, 300'000, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TagOfRepeats, prose_after_stray_lt_16k_words, prose_after_stray_less_than)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TagOfRepeats, one_name_20k, tag_of_one_name)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RepeatsOfTheLastName, long_names_6k_read, 6'000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RepeatsOfTheLastName, long_names_40k_refused, 40'000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TagsOfNames, tags_50x12k_budget_1s, 50, 12'000, std::chrono::seconds(1),
                  std::chrono::milliseconds(0))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_TagsOfNames, tags_50x12k_stop_at_1s, 50, 12'000, kExtractTimeBudget,
                  std::chrono::seconds(1))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_TagsOfNames, tags_20x100k_budget_3min, 20, 100'000, kExtractTimeBudget,
                  std::chrono::milliseconds(0))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_StrayEndTags, stray_end_tags_30k, 30'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_StrayEndTags, stray_end_tags_80k, 80'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_Scaled, txt, "scaled.txt");
BENCHMARK_CAPTURE(BM_Scaled, html, "scaled.html");
BENCHMARK_CAPTURE(BM_Scaled, docx, "scaled.docx");
BENCHMARK_CAPTURE(BM_Scaled, xlsx, "scaled.xlsx");
BENCHMARK_CAPTURE(BM_Scaled, docx_nested_declarations, "nested.docx")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Declarations, docx_prefixes_60k_one_hash, prefixes_of_one_hash)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Declarations, docx_prefixes_60k_random, random_prefixes)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PeakMemory, html_64MiB, large_page)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PeakMemory, docx_64MiB, large_docx)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BiffStream);
BENCHMARK(BM_XlsxSheetCells);
BENCHMARK_CAPTURE(BM_Fixture, doc, "letter.doc");
BENCHMARK_CAPTURE(BM_Fixture, xls, "workbook.xls");
BENCHMARK_CAPTURE(BM_Fixture, pdf, "letter.pdf");

}  // namespace
}  // namespace folioscan

BENCHMARK_MAIN();
