// hostile_files_bench: how long the real indexing run takes to answer over files whose reading
// holds a library in steps that nothing interrupts, and what the run makes of files that earlier
// limits refused although the parsers read them cheaply. Each case is a folder of six small text
// files and the one file, indexed by the real run in a process of its own with a fresh index:
//   - "cancel": cancel_work 1 s after the hostile file is reached; the seconds from the cancel
//     to the run's answer;
//   - "budget": a 2-second time budget per file and no cancel; the seconds from the start to the
//     answer, and how the file ended (indexed or skipped);
// A plain program that prints a table.
//
//   hostile_files_bench [CASE...]      (every case when none is named)
//   SKIP_BUDGET=1                      (only the cancel measures)
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/app_bench_files.h"
#include "bench/app_bench_state.h"
#include "engine/index/index.h"
#include "src/app_state.h"
#include "src/extract/test_files.h"
#include "src/indexing_launcher.h"
#include "src/indexing_run.h"
#include "src/search/engine/index_documents.h"
#include "src/setup.h"
#include "src/shell/app_handle.h"
#include "src/shell/test_main_loop.h"

namespace {

namespace fs = std::filesystem;
using folioscan::bench::Figures;
using folioscan::bench::load_figures;
using folioscan::bench::save_figures;
using folioscan::bench::write_bench_file;
using Clock = std::chrono::steady_clock;
using folioscan::shell::AppHandle;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "hostile_files_bench: %s\n", message.c_str());
  std::exit(1);
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

std::string docx_body(const std::string& text) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:document "
         "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body><w:p>"
         "<w:r><w:t>" +
         text + "</w:t></w:r></w:p></w:body></w:document>";
}

// A package of `parts` parts whose end record follows it `copies` times in all.
std::string package_with_end_records(std::size_t parts, std::size_t copies) {
  std::vector<std::pair<std::string, std::string>> entries = {
      {"word/document.xml", docx_body("package text")}};
  for (std::size_t i = 1; i < parts; ++i) entries.emplace_back("x/" + std::to_string(i), "");
  std::string zip = folioscan::testing::make_zip(entries);
  const std::string end = zip.substr(zip.size() - 22);
  for (std::size_t i = 1; i < copies; ++i) zip += end;
  return zip;
}

// A one-part package in zip64 form: the classic end record says "see the zip64 record".
std::string one_part_zip64() {
  return folioscan::testing::in_zip64_form(
      folioscan::testing::make_zip({{"word/document.xml", docx_body("zip64")}}));
}

struct Case {
  const char* name;
  const char* file;
  std::function<std::string()> bytes;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"deep-stack", "page.html",
       [] { return "<i><div>" + repeated("<b>", 300'000) + repeated("</i>", 100'000) + "end"; }},
      {"references", "page.html",
       [] { return "<p title=\"" + repeated("&a;", 20'000'000) + "\">x</p>"; }},
      {"end-records", "package.docx", [] { return package_with_end_records(16'384, 100); }},
      {"stray-tag", "page.html",
       [] { return "<p>a<b " + folioscan::testing::prose(16'000) + "</p>"; }},
      {"repeated-names", "page.html",
       [] { return "<p " + repeated("x ", 20'000) + ">repeated</p>"; }},
      {"zip64", "package.docx", [] { return one_part_zip64(); }},
  };
  return all;
}

// ---- the child: one run in a fresh process ---------------------------------------------------

// Mode "cancel": cancel 1 s after the hostile file is reached. Mode "budget": a 2 s budget.
int child_main(const std::string& mode, const fs::path& docs, const fs::path& data,
               const fs::path& out) {
  AppHandle app = AppHandle::create("com.folioscan.bench");
  auto state = folioscan::bench::make_bench_state(app, data, docs);
  std::atomic<bool> reached{false};
  Clock::time_point reached_at;
  auto body = [&](const AppHandle& handle) {
    return folioscan::detail::run_indexing(
        handle, &folioscan::split_text_chunks,
        [&](const fs::path& file) {
          if (file.filename().string().starts_with("hostile")) {
            reached_at = Clock::now();
            reached = true;
          }
        },
        mode == "budget" ? std::chrono::milliseconds(2000) : folioscan::kExtractTimeBudget);
  };
  Figures figures;
  std::atomic<bool> done{false};
  Clock::time_point cancelled_at;
  std::thread canceller;
  if (mode == "cancel") {
    canceller = std::thread([&] {
      while (!reached && !done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (done) return;
      std::this_thread::sleep_until(reached_at + std::chrono::seconds(1));
      cancelled_at = Clock::now();
      state->index_generation->fetch_add(1);
    });
  }
  const auto start = Clock::now();
  auto ran = folioscan::launch_indexing_worker(app, body);
  const auto answered = Clock::now();
  done = true;
  if (canceller.joinable()) canceller.join();
  if (!ran) die("run: " + ran.error());
  folioscan::shell::testing::pump();
  figures.set("seconds", std::chrono::duration<double>(answered - start).count());
  if (mode == "cancel" && cancelled_at != Clock::time_point{} && cancelled_at < answered) {
    figures.set("after_cancel", std::chrono::duration<double>(answered - cancelled_at).count());
  }
  figures.set("indexed", ran->indexed);
  figures.set("skipped", ran->skipped);
  figures.set("cancelled", ran->cancelled ? 1 : 0);
  app.shutdown();
  save_figures(figures, out);
  return 0;
}

Figures run_child(const std::string& mode, const fs::path& docs, const fs::path& data,
                  const fs::path& out) {
  if (!folioscan::bench::run_to_success({fs::read_symlink("/proc/self/exe").string(), "--child",
                                         mode, docs.string(), data.string(), out.string()})) {
    die("the " + mode + " case failed for " + docs.string());
  }
  return load_figures(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--child") {
    return child_main(argv[2], argv[3], argv[4], argv[5]);
  }
  std::vector<std::string> wanted(argv + 1, argv + argc);
  std::string pattern = "/tmp/folioscan-hostile-bench-XXXXXX";
  if (!::mkdtemp(pattern.data())) die("mkdtemp failed");
  const fs::path work = pattern;

  std::printf("%-16s %8s %22s %28s\n", "case", "MB", "cancel 1 s in: answer",
              "2 s budget: answer, file");
  for (const Case& c : cases()) {
    if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), c.name) == wanted.end()) {
      continue;
    }
    const fs::path docs = work / c.name;
    fs::create_directories(docs);
    for (int i = 0; i < 6; ++i) {
      write_bench_file(docs / fmt::format("a{}.txt", i), fmt::format("plain text file {}", i));
    }
    const std::string bytes = c.bytes();
    write_bench_file(docs / (std::string("hostile-") + c.file), bytes);

    const Figures cancel = run_child("cancel", docs, work / "data-cancel", work / "cancel.txt");
    fs::remove_all(work / "data-cancel");
    std::string budget_text = "-";
    if (!std::getenv("SKIP_BUDGET")) {
      const Figures budget = run_child("budget", docs, work / "data-budget", work / "budget.txt");
      fs::remove_all(work / "data-budget");
      budget_text = fmt::format("{:.2f} s, {}", budget.num("seconds"),
                                budget.num("indexed") == 7 ? "indexed" : "skipped");
    }
    const std::string cancel_text =
        cancel.has("after_cancel") ? fmt::format("{:.2f} s", cancel.num("after_cancel"))
                                   : fmt::format("done first ({:.2f} s)", cancel.num("seconds"));
    std::printf("%-16s %8.1f %22s %28s\n", c.name, static_cast<double>(bytes.size()) / 1e6,
                cancel_text.c_str(), budget_text.c_str());
    std::fflush(stdout);
    fs::remove_all(docs);
  }
  fs::remove_all(work);
  return 0;
}
