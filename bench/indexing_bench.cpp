// indexing_bench: what an indexing run costs on a real disk. It generates a folder of small text
// files of real words, then measures, each case in a process of its own (so peak memory is the
// case's alone):
//   - the first index of the folder through the real run (launcher thread, extraction, pieces,
//     commits after 16 files): files/s, where the time goes (walks, extraction, adds, commits),
//     the segments it leaves and its peak memory;
//   - the first index with files read in the reading process, as the run reads them, against
//     reading in the run's own process, in alternating runs;
//   - the same first index again under strace, for the fsyncs per commit and their time;
//   - re-indexing the unchanged folder against `find -printf` of the same tree;
//   - peak memory of a run over one 64 MiB .txt, and over one .docx whose text is as large as the
//     extraction allows.
// A plain program that prints a table; a run takes a minute or two.
//
//   indexing_bench [FILES]                  (10000; the corpus is FOLIOSCAN_BENCH_PASSAGES, else
//                                            ~/folioscan-bench/passages.tsv, else generated words)
//   WORK_DIR=/tmp/...  KEEP=1 (leave the generated files)   SKIP_STRACE=1   SKIP_LARGE=1
//   indexing_bench --child reindex DOCS DATA OUT     (20 re-index runs over DATA/vantrel-index,
//                                                     e.g. under perf, after a KEEP=1 run)
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/app_bench_files.h"
#include "bench/app_bench_state.h"
#include "bench/bench_passages.h"
#include "engine/index/index.h"
#include "src/app_state.h"
#include "src/extract/extract.h"
#include "src/extract/extract_limits.h"
#include "src/file_discovery.h"
#include "src/indexing_launcher.h"
#include "src/indexing_run.h"
#include "src/search/engine/index_documents.h"
#include "src/setup.h"
#include "src/shell/app_handle.h"
#include "src/shell/test_main_loop.h"

namespace {

namespace fs = std::filesystem;
using folioscan::bench::Figures;
using folioscan::bench::generate_small_files;
using folioscan::bench::load_figures;
using folioscan::bench::save_figures;
using folioscan::bench::text_of_size;
using Clock = std::chrono::steady_clock;
using folioscan::shell::AppHandle;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "indexing_bench: %s\n", message.c_str());
  std::exit(1);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Peak resident memory of this process image in bytes (VmHWM: unlike ru_maxrss it does not carry
// the parent's peak across fork and exec).
uint64_t peak_rss_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  }
  return 0;
}

// ---- corpus and generated files --------------------------------------------------------------

// A .txt of exactly the largest size a run still reads.
void generate_large_txt(const fs::path& path, const std::vector<std::string>& passages) {
  size_t next = 0;
  std::string text = text_of_size(passages, &next, folioscan::kLargestFileRead);
  text.resize(folioscan::kLargestFileRead, ' ');
  folioscan::bench::write_bench_file(path, text);
}

// A .docx whose main part holds one run with as much text as the extraction allows: the part
// (and so its text) just under the archive entry ceiling of 256 MiB. The text repeats a 16 KiB
// block of real words, so the package stays small.
void generate_large_docx(const fs::path& path, const fs::path& scratch,
                         const std::vector<std::string>& passages) {
  size_t next = 1000;
  std::string block = text_of_size(passages, &next, 16384);
  for (char& c : block) {
    if (c == '<' || c == '>' || c == '&' || c == '\n') c = ' ';
  }
  block += ' ';
  const std::string head =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<w:document "
      "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body><w:p>"
      "<w:r><w:t>";
  const std::string tail = "</w:t></w:r></w:p></w:body></w:document>";
  const uint64_t part_size = folioscan::kMaxExtractedText - 4096;
  const uint64_t text_size = part_size - head.size() - tail.size();
  const fs::path src = scratch / "docx-src";
  fs::create_directories(src / "word");
  {
    std::ofstream out(src / "word" / "document.xml", std::ios::binary);
    out << head;
    for (uint64_t written = 0; written < text_size;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), text_size - written));
      out.write(block.data(), static_cast<std::streamsize>(n));
      written += n;
    }
    out << tail;
    if (!out) die("cannot write the docx part");
  }
  folioscan::bench::write_bench_file(
      src / "[Content_Types].xml",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types "
      "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Override "
      "PartName=\"/word/document.xml\" ContentType=\"application/"
      "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>");
  const std::string zip = fmt::format("cd '{}' && zip -q -r -X '{}' '[Content_Types].xml' word",
                                      src.string(), fs::absolute(path).string());
  if (std::system(zip.c_str()) != 0) die("zip failed (is the zip program installed?)");
  fs::remove_all(src);
}

// ---- the child: one run in a fresh process ---------------------------------------------------

size_t segment_count(folioscan::AppState& state) {
  auto engine = state.engine.lock();
  auto index = (*engine)->index->lock();
  auto metas = vantrel::load_index_meta(***index);
  if (!metas) die("load meta: " + metas.error().display());
  return metas->size();
}

// Mode "reindex": 20 re-index runs over the index an earlier run left in `data` (to profile).
int reindex_main(const fs::path& docs, const fs::path& data, const fs::path& out) {
  AppHandle app = AppHandle::create("com.folioscan.bench");
  folioscan::bench::make_bench_state(app, data, docs, true);
  std::vector<double> seconds;
  for (int rep = 0; rep < 20; ++rep) {
    const auto start = Clock::now();
    auto again = folioscan::launch_indexing_worker(app);
    seconds.push_back(seconds_since(start));
    if (!again) die("re-index: " + again.error());
    folioscan::shell::testing::pump();
  }
  std::sort(seconds.begin(), seconds.end());
  Figures figures;
  figures.set("reindex_seconds", seconds[seconds.size() / 2]);
  app.shutdown();
  save_figures(figures, out);
  return 0;
}

// Peak resident memory of the largest child reaped so far (the reading process).
uint64_t children_peak_rss_bytes() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<uint64_t>(usage.ru_maxrss) * 1024;
}

// Mode "full": the first index with its time split, then the re-index and `find` comparison.
// Mode "run": the first index only (for strace and the peak-memory cases).
// Mode "run-in-process": the first index, its files read in this process, not the reader's.
// Mode "run-ahead-N": the first index with N files asked ahead of the reader instead of the run's
// own number.
// Mode "extract": only the extraction of the files in `docs` (how much of a case's peak it is).
int extract_main(const fs::path& docs, const fs::path& out) {
  Figures figures;
  uint64_t text_bytes = 0;
  folioscan::walk_folder(docs, [&](const folioscan::WalkedEntry& entry) {
    if (folioscan::is_candidate(entry)) {
      text_bytes += folioscan::extract_text(entry.path).text.size();
    }
    return folioscan::WalkStep::Continue;
  });
  figures.set("first_rss", peak_rss_bytes());
  figures.set("text_bytes", text_bytes);
  save_figures(figures, out);
  return 0;
}

int child_main(const std::string& mode, const fs::path& docs, const fs::path& data,
               const fs::path& out) {
  if (mode == "reindex") return reindex_main(docs, data, out);
  if (mode == "extract") return extract_main(docs, out);
  AppHandle app = AppHandle::create("com.folioscan.bench");
  auto state = folioscan::bench::make_bench_state(app, data, docs);

  double add_seconds = 0;
  uint64_t pieces_bytes = 0;
  folioscan::detail::FileReader in_process;
  std::size_t read_ahead = folioscan::kFilesReadAhead;
  if (mode.starts_with("run-ahead-")) read_ahead = std::stoul(mode.substr(10));
  if (mode == "run-in-process") {
    in_process = [](const fs::path& file, const folioscan::StopRequested& stop,
                    std::chrono::milliseconds budget) {
      return tl::expected<folioscan::ExtractionOutcome, std::string>(
          folioscan::extract_text(file, stop, budget));
    };
  }
  auto body = [&](const AppHandle& handle) {
    return folioscan::detail::run_indexing(
        handle,
        [&](folioscan::PieceContext& context, std::string_view text) {
          const auto start = Clock::now();
          auto added = folioscan::split_text_chunks(context, text);
          add_seconds += seconds_since(start);
          if (added) pieces_bytes += *added;
          return added;
        },
        {}, folioscan::kExtractTimeBudget, in_process, read_ahead);
  };

  Figures figures;
  const auto start = Clock::now();
  auto first = folioscan::launch_indexing_worker(app, body);
  const double total = seconds_since(start);
  if (!first) die("first run: " + first.error());
  folioscan::shell::testing::pump();
  figures.set("first_seconds", total);
  figures.set("first_rss", peak_rss_bytes());
  figures.set("reader_rss", children_peak_rss_bytes());
  figures.set("indexed", first->indexed);
  figures.set("skipped", first->skipped);
  figures.set("total", first->total);
  figures.set("add_seconds", add_seconds);
  figures.set("piece_bytes", pieces_bytes);
  figures.set("segments", segment_count(*state));

  if (mode == "full") {
    // The run walks the tree twice: once to count, once to handle the files.
    auto walk = [&] {
      size_t candidates = 0;
      folioscan::walk_folder(docs, [&](const folioscan::WalkedEntry& entry) {
        if (folioscan::is_candidate(entry)) ++candidates;
        return folioscan::WalkStep::Continue;
      });
      return candidates;
    };
    auto walk_start = Clock::now();
    walk();
    figures.set("walk_seconds", seconds_since(walk_start));
    std::vector<fs::path> files;
    folioscan::walk_folder(docs, [&](const folioscan::WalkedEntry& entry) {
      if (folioscan::is_candidate(entry)) files.push_back(entry.path);
      return folioscan::WalkStep::Continue;
    });
    auto extract_start = Clock::now();
    for (const fs::path& file : files) (void)folioscan::extract_text(file);
    figures.set("extract_seconds", seconds_since(extract_start));

    std::vector<double> reindex, find;
    for (int rep = 0; rep < 5; ++rep) {
      const auto again_start = Clock::now();
      auto again = folioscan::launch_indexing_worker(app);
      reindex.push_back(seconds_since(again_start));
      if (!again) die("re-index: " + again.error());
      if (again->unchanged != first->indexed + first->skipped) die("re-index read files again");
      folioscan::shell::testing::pump();
      const std::string command =
          fmt::format("find '{}' -type f -printf '%T@ %s\\n' > /dev/null", docs.string());
      const auto find_start = Clock::now();
      if (std::system(command.c_str()) != 0) die("find failed");
      find.push_back(seconds_since(find_start));
    }
    std::sort(reindex.begin(), reindex.end());
    std::sort(find.begin(), find.end());
    figures.set("reindex_seconds", reindex[reindex.size() / 2]);
    figures.set("find_seconds", find[find.size() / 2]);
    figures.set("segments_after_reindex", segment_count(*state));
  }
  app.shutdown();
  save_figures(figures, out);
  return 0;
}

// ---- the parent ------------------------------------------------------------------------------

// Runs this program (under `prefix`, e.g. strace) as a child in `mode`; its figures.
Figures run_child(const std::vector<std::string>& prefix, const std::string& mode,
                  const fs::path& docs, const fs::path& data, const fs::path& out) {
  std::vector<std::string> args = prefix;
  args.push_back(fs::read_symlink("/proc/self/exe").string());
  for (const std::string& arg :
       {std::string("--child"), mode, docs.string(), data.string(), out.string()}) {
    args.push_back(arg);
  }
  if (!folioscan::bench::run_to_success(args))
    die("the " + mode + " case failed for " + docs.string());
  return load_figures(out);
}

// The fsync-like calls (count, seconds) in an `strace -c -w` summary.
std::pair<uint64_t, double> sync_calls(const fs::path& summary) {
  std::ifstream in(summary);
  uint64_t calls = 0;
  double seconds = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string w; fields >> w;) words.push_back(w);
    if (words.size() < 5) continue;
    const std::string& name = words.back();
    if (name == "fsync" || name == "fdatasync" || name == "sync_file_range" || name == "syncfs") {
      seconds += std::strtod(words[1].c_str(), nullptr);
      calls += std::strtoull(words[3].c_str(), nullptr, 10);
    }
  }
  return {calls, seconds};
}

double mib(double bytes) { return bytes / 1048576.0; }

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--child") {
    return child_main(argv[2], argv[3], argv[4], argv[5]);
  }
  const size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10'000;
  if (count == 0) die("usage: indexing_bench [FILES]");

  fs::path work;
  if (const char* dir = std::getenv("WORK_DIR")) {
    work = dir;
    fs::create_directories(work);
  } else {
    std::string pattern = "/tmp/folioscan-indexing-bench-XXXXXX";
    if (!::mkdtemp(pattern.data())) die("mkdtemp failed");
    work = pattern;
  }
  const fs::path docs = work / "docs";
  const fs::path big_txt = work / "big-txt";
  const fs::path big_docx = work / "big-docx";
  {
    auto gen_start = Clock::now();
    std::vector<std::string> passages = vantrel::bench::load_passages();
    generate_small_files(docs, count, passages);
    if (!std::getenv("SKIP_LARGE")) {
      fs::create_directories(big_txt);
      fs::create_directories(big_docx);
      generate_large_txt(big_txt / "large.txt", passages);
      generate_large_docx(big_docx / "large.docx", work, passages);
    }
    std::printf("generated %zu files%s in %.1f s under %s\n", count,
                std::getenv("SKIP_LARGE") ? "" : " and the large cases", seconds_since(gen_start),
                work.c_str());
  }
  ::sync();

  Figures full = run_child({}, "full", docs, work / "data-full", work / "full.txt");
  const double files = full.num("total");
  const double first = full.num("first_seconds");
  const double walk2 = 2 * full.num("walk_seconds");
  const double extract = full.num("extract_seconds");
  const double adds = full.num("add_seconds");
  const double rest = first - walk2 - extract - adds;
  std::printf("\nFirst index of %.0f files (%.1f MiB of pieces)\n", files,
              mib(full.num("piece_bytes")));
  std::printf("  %-40s %10.2f s   %8.0f files/s  (goal >= 500)\n", "run", first, files / first);
  std::printf("  %-40s %10.2f s   %5.1f %%\n", "walks (count + handle, measured apart)", walk2,
              100 * walk2 / first);
  std::printf("  %-40s %10.2f s   %5.1f %%\n", "extraction (measured apart, warm)", extract,
              100 * extract / first);
  std::printf("  %-40s %10.2f s   %5.1f %%\n", "adds (split_text_chunks, in the run)", adds,
              100 * adds / first);
  std::printf("  %-40s %10.2f s   %5.1f %%\n", "commits + stamps + rest (remainder)", rest,
              100 * rest / first);
  std::printf("  %-40s %10.0f\n", "segments", full.num("segments"));
  std::printf("  %-40s %10.1f MiB\n", "peak RSS (VmHWM)", mib(full.num("first_rss")));

  {
    // Alternating runs, so that a change in the machine's load falls on both ways alike.
    std::vector<double> process, in_process;
    for (int rep = 0; rep < 5; ++rep) {
      const fs::path data = work / ("data-compare-" + std::to_string(rep));
      process.push_back(
          run_child({}, "run", docs, data / "process", work / "compare.txt").num("first_seconds"));
      in_process.push_back(
          run_child({}, "run-in-process", docs, data / "in-process", work / "compare.txt")
              .num("first_seconds"));
      fs::remove_all(data);
    }
    std::sort(process.begin(), process.end());
    std::sort(in_process.begin(), in_process.end());
    const double through = process[2], inside = in_process[2];
    std::printf(
        "\nFiles read in the reading process against in the run's own (median of 5 "
        "alternating first indexes)\n");
    std::printf("  %-40s %10.2f s\n", "reading process (as the run reads)", through);
    std::printf("  %-40s %10.2f s\n", "in the run's own process", inside);
    std::printf("  %-40s %10.3f x   (goal <= 1.05x)\n", "ratio", through / inside);
    std::printf("  %-40s %10.1f us\n", "cost per file", 1e6 * (through - inside) / files);
    std::printf("  %-40s %10.1f MiB\n", "the reader's peak RSS (first index)",
                mib(full.num("reader_rss")));
  }

  std::printf("\nRe-index of the unchanged folder (median of 5)\n");
  std::printf("  %-40s %10.3f s\n", "reindex_folders run", full.num("reindex_seconds"));
  std::printf("  %-40s %10.3f s\n", "find -type f -printf '%T@ %s\\n'", full.num("find_seconds"));
  std::printf("  %-40s %10.2f x   (goal <= 3x)\n", "ratio",
              full.num("reindex_seconds") / full.num("find_seconds"));
  std::printf("  %-40s %10.0f\n", "segments after (none written)",
              full.num("segments_after_reindex"));

  if (!std::getenv("SKIP_STRACE")) {
    const fs::path summary = work / "strace.txt";
    Figures traced = run_child({"strace", "-f", "-c", "-w", "-o", summary.string(), "-e",
                                "trace=fsync,fdatasync,sync_file_range,syncfs,sync"},
                               "run", docs, work / "data-strace", work / "strace-figures.txt");
    const auto [calls, seconds] = sync_calls(summary);
    // A commit follows every 16 files with text (the run's cadence); the last one the rest.
    const double commits = std::ceil(traced.num("indexed") / 16.0);
    std::printf("\nDurability of the first index (under strace -f -c -w)\n");
    std::printf("  %-40s %10llu\n", "fsync-like calls", static_cast<unsigned long long>(calls));
    std::printf("  %-40s %10.0f\n", "commits (16 files each)", commits);
    std::printf("  %-40s %10.1f\n", "fsyncs per commit", calls / commits);
    std::printf("  %-40s %10.2f s   (%.2f ms per commit, %.0f%% of the untraced run)\n",
                "wall time inside them", seconds, 1000 * seconds / commits, 100 * seconds / first);
  }

  if (!std::getenv("SKIP_LARGE")) {
    std::printf("\nPeak RSS per case, each in its own process (goal <= 300 MB)\n");
    std::printf("  %-40s %10.1f MiB\n", fmt::format("{:.0f} small files", files).c_str(),
                mib(full.num("first_rss")));
    Figures txt = run_child({}, "run", big_txt, work / "data-txt", work / "txt.txt");
    std::printf("  %-40s %10.1f MiB   (%.1f s, %.0f indexed; its reader %.1f MiB)\n",
                "one 64 MiB .txt", mib(txt.num("first_rss")), txt.num("first_seconds"),
                txt.num("indexed"), mib(txt.num("reader_rss")));
    Figures txt_only = run_child({}, "extract", big_txt, work / "data-txt", work / "txt-x.txt");
    std::printf("  %-40s %10.1f MiB   (%.1f MiB of text)\n", "  its extraction alone",
                mib(txt_only.num("first_rss")), mib(txt_only.num("text_bytes")));
    Figures docx = run_child({}, "run", big_docx, work / "data-docx", work / "docx.txt");
    std::printf("  %-40s %10.1f MiB   (%.1f s, %.0f indexed, %.1f MiB file; its reader %.1f MiB)\n",
                "one .docx with ~256 MiB of text", mib(docx.num("first_rss")),
                docx.num("first_seconds"), docx.num("indexed"),
                mib(static_cast<double>(fs::file_size(big_docx / "large.docx"))),
                mib(docx.num("reader_rss")));
    Figures docx_only = run_child({}, "extract", big_docx, work / "data-docx", work / "docx-x.txt");
    std::printf("  %-40s %10.1f MiB   (%.1f MiB of text)\n", "  its extraction alone",
                mib(docx_only.num("first_rss")), mib(docx_only.num("text_bytes")));
  }

  if (!std::getenv("KEEP")) fs::remove_all(work);
  return 0;
}
