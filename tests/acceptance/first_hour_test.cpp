// A new user's first hour, end to end in the real window: the shell, the page, the dispatcher
// and every command as the program runs them, under a private Xvfb with a fresh data folder.
//
// The program runs itself in phases. Without a phase argument it is the orchestrator: it starts
// the X server, makes the folders and the desktop's recording opener, then runs
//   "first": start on a clean account, add a folder of every kind through the chooser, search,
//            open hits, change files and re-index, then close the window in the middle of a run
//            and end the process the way the program does when its loop ends;
//   "again": a new process on the same data folder, which must show what was committed and
//            start no run by itself;
// each as a child process whose exit status it checks, and between them it reads the index
// itself. The window tests of a phase run in order on the window's driver thread.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/index/index.h"
#include "engine/reader/index_reader.h"
#include "src/app.h"
#include "src/app_state.h"
#include "src/file_discovery.h"
#include "src/folder_registry.h"
#include "src/setup.h"
#include "tests/window/window_driver.h"

extern char** environ;

namespace folioscan {
namespace {

namespace fs = std::filesystem;
using namespace folioscan::testing;

constexpr const char* kProgram = "first_hour_tests";
// Enough small files that a run over them lasts well past the moment the window is closed.
constexpr int kExhibits = 600;

fs::path root;  // the temporary root: documents, XDG folders, what the phases leave behind
fs::path docs() { return root / "docs"; }
fs::path data_folder() { return root / "data" / "com.folioscan.app"; }
fs::path index_folder() { return data_folder() / kIndexFolderName; }
// Left by the first phase for the orchestrator: the last progress the run reported before the
// window closed, and the summary it completed with.
fs::path progress_file() { return root / "last-progress.json"; }
fs::path complete_file() { return root / "index-complete.json"; }
fs::path opened_file() { return root / "opened.txt"; }

std::string exhibit_name(int n) {
  char name[32];
  std::snprintf(name, sizeof name, "exhibit-%04d.txt", n);
  return name;
}
std::string exhibit_line(int n) {
  char line[64];
  std::snprintf(line, sizeof line, "Exhibit %04d filed in the bulk set.", n);
  return line;
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A count member of a summary or progress payload ({"indexed":N,...}), or none.
std::optional<uint64_t> json_count(const std::string& json, const std::string& key) {
  std::smatch match;
  if (!std::regex_search(json, match, std::regex("\"" + key + "\":([0-9]+)"))) return {};
  return std::stoull(match[1]);
}

// ---------------------------------------------------------------------------------------------
// The page, as the user sees and works it.

std::shared_ptr<AppState> app_state() { return window().app().state<AppState>(); }

// The highlighted words of every shown card, lower-cased, one list per card in name order.
std::string marks_by_card() {
  return js(
      "return [...document.querySelectorAll('.result-card')]"
      ".sort((a, b) => a.querySelector('.result-title').textContent <"
      " b.querySelector('.result-title').textContent ? -1 : 1)"
      ".map((c) => [...c.querySelectorAll('.result-snippet mark')]"
      ".map((m) => m.textContent.toLowerCase()));");
}

std::string recorded_openings() { return read_file(opened_file()); }

// Waits until the recording handler has written `lines` complete lines.
bool openings_reach(size_t lines) {
  return wait_for([&] {
    const std::string recorded = recorded_openings();
    return static_cast<size_t>(std::count(recorded.begin(), recorded.end(), '\n')) >= lines;
  });
}

const std::string kDone = "Done — ";

// ---------------------------------------------------------------------------------------------
// Phase "first": a new user's first hour.

TEST(FirstHour, StartMakesAPrivateDataFolderAndShowsTheEmptyState) {
  struct stat st {};
  ASSERT_EQ(::stat(data_folder().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(fs::exists(index_folder() / kMetaFileName));

  ASSERT_TRUE(wait_js("document.querySelector('.folder-empty')"));
  EXPECT_EQ(js("return document.querySelector('.folder-empty').textContent;"),
            "\"No folders yet. Add a folder to index it.\"");
  EXPECT_EQ(js("return document.querySelector('#results .empty-state').textContent;"),
            "\"Add a folder, then search by keyword.\"");
  EXPECT_EQ(js("return document.getElementById('search-input').disabled;"), "true");
  EXPECT_EQ(js("return document.getElementById('reindex').disabled;"), "true");
  EXPECT_EQ(index_status(), "\"\"");
}

// Nine kinds with text are indexed; the password-protected PDF (unreadable), the empty file
// (no text) and the file over 64 MiB (never read) are skipped, each with a stamp of its own.
TEST(FirstHour, AddingAFolderOfEveryKindIndexesWhatHasText) {
  record_statuses();
  js("document.getElementById('add-folder').click(); return null;");
  ASSERT_TRUE(choose_folder(docs().string()));
  ASSERT_TRUE(wait_status_starts_with("Done"));
  EXPECT_EQ(index_status(),
            json_text(kDone + "9 indexed, 0 unchanged, 0 removed, 3 skipped (12 files "
                              "scanned)."));
  // The last file walked (names in byte order) is the last progress shown.
  const std::string seen = js("return window.__statuses;");
  EXPECT_NE(seen.find("\"Indexing 12/12 — workbook.xlsx\""), std::string::npos) << seen;
  EXPECT_EQ(js("return [...document.querySelectorAll('.folder-row .folder-path')]"
               ".map((e) => e.textContent);"),
            "[" + json_text(docs().string()) + "]");
  ASSERT_TRUE(wait_idle());
  EXPECT_NE(read_file(data_folder() / kRegistryFileName).find(json_text(docs().string())),
            std::string::npos);
}

TEST(FirstHour, KeywordSearchFindsTyposPrefixesAndEveryKind) {
  struct Case {
    std::string query;
    std::string cards;  // sorted titles
    std::string marks;  // per card, in the same order
  };
  const Case cases[] = {
      // One typing error, in the text of two web pages.
      {"tribunl", R"(["brief.html","page.htm"])", R"([["tribunal"],["tribunal"]])"},
      // The start of a word, in Markdown.
      {"wareh", R"(["notes.md"])", R"([["warehouse"]])"},
      // Both words must match; a typo in one of them.
      {"setlement defendant", R"(["memo.txt"])", R"([["settlement","defendant"]])"},
      // The letter in three formats; the locked copy was never read.
      {"regards", R"(["letter.doc","letter.docx","letter.pdf"])",
       R"([["regards"],["regards"],["regards"]])"},
      // The workbook in both formats.
      {"secret", R"(["workbook.xls","workbook.xlsx"])", R"([["secret"],["secret"]])"},
  };
  for (const auto& c : cases) {
    type_query(c.query);
    ASSERT_TRUE(cards_are(c.cards)) << c.query << ": " << card_titles();
    EXPECT_EQ(marks_by_card(), c.marks) << c.query;
  }
  // Each card names its file's folder and carries its path.
  EXPECT_EQ(js("return [...document.querySelectorAll('.result-card')].map((c) =>"
               " [c.querySelector('.result-folder').textContent, c.dataset.path]).sort();"),
            "[[" + json_text(docs().string()) + "," +
                json_text((docs() / "workbook.xls").string()) + "],[" + json_text(docs().string()) +
                "," + json_text((docs() / "workbook.xlsx").string()) + "]]");
  // Nothing of the skipped files is findable, not even by name.
  for (const char* query : {"locked", "huge", "empty"}) {
    type_query(query);
    EXPECT_TRUE(no_cards()) << query << ": " << card_titles();
  }
}

TEST(FirstHour, ExactSearchKeepsPunctuationAndLineBreaks) {
  set_exact(true);
  struct Case {
    std::string query;
    std::string cards;  // sorted titles; empty: no card
  };
  const Case cases[] = {
      {"3 March.\nPayment follows in April, see clause 7(b).", R"(["memo.txt"])"},
      {"April; see clause 7(b)", R"(["notes.md"])"},
      {"clause 7(b)", R"(["memo.txt","notes.md"])"},
      // Near misses: a space for the line break, a comma for the semicolon, a lost bracket.
      {"3 March. Payment", ""},
      {"April, see clause 7(b). The", ""},
      {"clause 7b", ""},
  };
  for (const auto& c : cases) {
    type_query(c.query);
    if (c.cards.empty()) {
      EXPECT_TRUE(no_cards()) << json_text(c.query) << ": " << card_titles();
    } else {
      EXPECT_TRUE(cards_are(c.cards)) << json_text(c.query) << ": " << card_titles();
    }
  }
  type_query("3 March.\nPayment");
  ASSERT_TRUE(cards_are(R"(["memo.txt"])")) << card_titles();
  // The snippet shows the line break as a space.
  EXPECT_EQ(js("return document.querySelector('.result-snippet mark').textContent;"),
            json_text("3 March. Payment"));
  set_exact(false);
}

// A click on one card and Enter on another: the desktop's handler for each type gets the path.
TEST(FirstHour, OpeningAHitHandsItsPathToTheDesktop) {
  type_query("regards");
  ASSERT_TRUE(cards_are(R"(["letter.doc","letter.docx","letter.pdf"])")) << card_titles();
  auto card = [](const std::string& title) {
    return "[...document.querySelectorAll('.result-card')].find((c) =>"
           " c.querySelector('.result-title').textContent === " +
           json_text(title) + ")";
  };
  js("(" + card("letter.pdf") + ").querySelector('.result-snippet').click(); return null;");
  ASSERT_TRUE(openings_reach(1)) << "the handler was not started for the PDF";
  js("const card = " + card("letter.docx") +
     "; card.focus(); card.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter',"
     " bubbles: true, cancelable: true})); return null;");
  ASSERT_TRUE(openings_reach(2)) << "the handler was not started for the Word document";
  EXPECT_EQ(recorded_openings(),
            (docs() / "letter.pdf").string() + "\n" + (docs() / "letter.docx").string() + "\n");
  EXPECT_FALSE(
      wait_js("document.getElementById('index-status-text').textContent"
              ".startsWith('Open failed')",
              300));
}

TEST(FirstHour, ReindexPicksUpAnEditADeleteAndANewFile) {
  write_file(docs() / "memo.txt",
             "Settlement memorandum, revised: the dispute goes to arbitration in May.\n");
  fs::remove(docs() / "notes.md");
  write_file(docs() / "addendum.txt", "Addendum: an indemnity for the landlord.\n");
  js("document.getElementById('reindex').click(); return null;");
  ASSERT_TRUE(wait_status_starts_with("Done"));
  // The three skipped files kept their stamps: unchanged now, not read again.
  EXPECT_EQ(index_status(),
            json_text(kDone + "2 indexed, 10 unchanged, 1 removed, 0 skipped (12 files "
                              "scanned)."));
  ASSERT_TRUE(wait_idle());
  type_query("arbitration");
  EXPECT_TRUE(cards_are(R"(["memo.txt"])")) << card_titles();
  type_query("warehouse");
  EXPECT_TRUE(no_cards()) << card_titles();
  type_query("defendant");
  EXPECT_TRUE(no_cards()) << card_titles();
  type_query("indemnity");
  EXPECT_TRUE(cards_are(R"(["addendum.txt"])")) << card_titles();
  type_query("regards");
  EXPECT_TRUE(cards_are(R"(["letter.doc","letter.docx","letter.pdf"])")) << card_titles();
}

// The user closes the window while a long run works. The run hears of it as a cancellation,
// commits what it did and ends; the process then ends as the program's does when its loop has
// ended. The orchestrator checks the exit and the index.
TEST(FirstHour, ClosingTheWindowDuringARunEndsTheProcess) {
  fs::create_directories(docs() / "exhibits");
  std::string filler;
  for (int i = 0; i < 200; ++i) {
    filler += "Paragraph " + std::to_string(i) + " records testimony about shipment " +
              std::to_string(i * 7919 % 100003) + " and its invoices.\n";
  }
  for (int n = 0; n < kExhibits; ++n) {
    write_file(docs() / "exhibits" / exhibit_name(n), exhibit_line(n) + "\n" + filler);
  }
  // The listeners outlive this test: the run's last events come while the process ends.
  struct Progress {
    std::mutex mu;
    std::string last;
  };
  auto progress = std::make_shared<Progress>();
  auto app = window().app();
  app.listen("index-progress", [progress](const std::string& payload) {
    std::lock_guard lock(progress->mu);
    progress->last = payload;
  });
  // Written when the run completes, which is after the window has gone.
  app.listen("index-complete",
             [file = complete_file()](const std::string& payload) { write_file(file, payload); });

  js("document.getElementById('reindex').click(); return null;");
  // A run commits every 16 files it indexed: wait until one commit is surely behind it.
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard lock(progress->mu);
    return json_count(progress->last, "indexed").value_or(0) >= 16;
  }));
  {
    std::lock_guard lock(progress->mu);
    write_file(progress_file(), progress->last);
  }
  EXPECT_TRUE(wait_status_starts_with("Indexing ")) << index_status();
  close_window_as_user();
  // From here on the window is gone: nothing more to steer.
}

// ---------------------------------------------------------------------------------------------
// Phase "again": the next start on the same data folder.

fs::path committed_exhibit;  // an exhibit the orchestrator found in the index

TEST(AfterTheClose, TheFolderAndItsHitsAreBackAndNoRunStarts) {
  auto work_started = std::make_shared<std::atomic<int>>(0);
  window().app().listen("work-started", [work_started](const std::string&) { ++*work_started; });
  record_statuses();
  ASSERT_TRUE(wait_js("document.querySelectorAll('.folder-row').length === 1"));
  EXPECT_EQ(js("return [...document.querySelectorAll('.folder-row .folder-path')]"
               ".map((e) => e.textContent);"),
            "[" + json_text(docs().string()) + "]");
  {
    auto flag = app_state()->needs_reindex.lock();
    ASSERT_TRUE(flag);
    EXPECT_FALSE(**flag);
  }
  // A few quiet seconds: no run, no progress, nothing in the status line.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(work_started->load(), 0);
  EXPECT_EQ(js("return window.__statuses;"), "[]");
  EXPECT_EQ(index_status(), "\"\"");
  EXPECT_EQ(js("return document.getElementById('search-input').disabled;"), "false");

  type_query("regards");
  EXPECT_TRUE(cards_are(R"(["letter.doc","letter.docx","letter.pdf"])")) << card_titles();
  type_query("arbitration");
  EXPECT_TRUE(cards_are(R"(["memo.txt"])")) << card_titles();
  type_query("indemnity");
  EXPECT_TRUE(cards_are(R"(["addendum.txt"])")) << card_titles();
  ASSERT_FALSE(committed_exhibit.empty());
  set_exact(true);
  const int n = std::stoi(committed_exhibit.stem().string().substr(8));
  type_query(exhibit_line(n));
  EXPECT_TRUE(cards_are("[" + json_text(committed_exhibit.filename().string()) + "]"))
      << card_titles();
  set_exact(false);
}

// ---------------------------------------------------------------------------------------------
// The orchestrator.

// Runs this program again in `phase`; its exit status, or a failure text when it did not exit
// normally within the time.
tl::expected<int, std::string> run_phase(const std::string& phase,
                                         const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args = {kProgram, "--first-hour-phase=" + phase,
                                   "--first-hour-root=" + root.string()};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  pid_t pid = -1;
  if (int failed = posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ)) {
    return tl::unexpected("could not start phase " + phase + ": " + std::strerror(failed));
  }
  // Only a phase that hangs meets this limit; it stays below the program's ctest limit so that
  // the hung phase is named.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(12);
  int wstatus = 0;
  for (;;) {
    pid_t done = ::waitpid(pid, &wstatus, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &wstatus, 0);
      return tl::unexpected("phase " + phase + " did not end within 12 minutes");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (WIFSIGNALED(wstatus)) {
    return tl::unexpected("phase " + phase + " ended by signal " +
                          std::to_string(WTERMSIG(wstatus)));
  }
  return WEXITSTATUS(wstatus);
}

// Every path that has a live stamp in the committed index: each file the runs looked at.
std::set<std::string> indexed_paths() {
  auto index = vantrel::open_index_in_dir(index_folder());
  EXPECT_TRUE(index) << (index ? "" : index.error().display());
  if (!index) return {};
  auto reader = vantrel::build_index_reader(*index);
  EXPECT_TRUE(reader) << (reader ? "" : reader.error().display());
  if (!reader) return {};
  auto stamps = build_known_stamps(*vantrel::current_searcher(*reader),
                                   build_index_schema().fields.file_stamp);
  EXPECT_TRUE(stamps) << (stamps ? "" : stamps.error());
  std::set<std::string> paths;
  if (stamps) {
    for (const auto& [path, stamp] : *stamps) paths.insert(path);
  }
  return paths;
}

TEST(FirstHourPhases, AFirstStartClosedDuringARunEndsCleanlyWithItsWorkCommitted) {
  ASSERT_FALSE(fs::exists(data_folder()));
  auto first = run_phase("first");
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(*first, 0) << "the first phase failed";

  const std::string complete = read_file(complete_file());
  ASSERT_FALSE(complete.empty()) << "the closed run sent no index-complete";
  EXPECT_NE(complete.find("\"cancelled\":true"), std::string::npos) << complete;
  const auto summary_indexed = json_count(complete, "indexed");
  const auto reported = json_count(read_file(progress_file()), "indexed");
  ASSERT_TRUE(summary_indexed && reported) << complete;

  const auto paths = indexed_paths();
  for (const char* name :
       {"addendum.txt", "brief.html", "empty.txt", "huge.txt", "letter.doc", "letter.docx",
        "letter.pdf", "locked.pdf", "memo.txt", "page.htm", "workbook.xls", "workbook.xlsx"}) {
    EXPECT_TRUE(paths.contains((docs() / name).string())) << name;
  }
  EXPECT_FALSE(paths.contains((docs() / "notes.md").string()));
  std::vector<std::string> exhibits;
  for (const auto& path : paths) {
    if (path.starts_with((docs() / "exhibits").string() + "/")) exhibits.push_back(path);
  }
  // Everything the run indexed before it stopped is committed, and nothing else: the run was
  // stopped mid-way, after what it had reported.
  EXPECT_EQ(exhibits.size(), *summary_indexed);
  EXPECT_GE(*summary_indexed, *reported);
  EXPECT_LT(exhibits.size(), static_cast<size_t>(kExhibits)) << "the run ended before the close";
  // The folder list the cancelled run saved.
  EXPECT_NE(read_file(data_folder() / kRegistryFileName).find(json_text(docs().string())),
            std::string::npos);
  ASSERT_FALSE(exhibits.empty());
  write_file(root / "committed-exhibit", exhibits.back());
}

TEST(FirstHourPhases, TheNextStartShowsWhatWasCommittedAndStartsNoRun) {
  const std::string exhibit = read_file(root / "committed-exhibit");
  ASSERT_FALSE(exhibit.empty()) << "the first phase did not get far enough";
  const std::string meta = read_file(index_folder() / kMetaFileName);
  const std::string registry = read_file(data_folder() / kRegistryFileName);
  auto again = run_phase("again", {"--first-hour-exhibit=" + exhibit});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, 0) << "the second phase failed";
  // No run committed or saved anything.
  EXPECT_EQ(read_file(index_folder() / kMetaFileName), meta);
  EXPECT_EQ(read_file(data_folder() / kRegistryFileName), registry);
}

// The folder the first phase adds: the nine kinds, a PDF that needs a password, an empty file
// and a file over 64 MiB (sparse: it costs no disk).
void prepare_documents() {
  fs::create_directories(docs());
  const fs::path fixtures = FOLIOSCAN_EXTRACT_FIXTURES;
  for (const char* name :
       {"letter.pdf", "letter.doc", "letter.docx", "workbook.xls", "workbook.xlsx"}) {
    fs::copy_file(fixtures / name, docs() / name);
  }
  fs::copy_file(fixtures / "letter-password.pdf", docs() / "locked.pdf");
  write_file(docs() / "memo.txt",
             "Settlement memorandum: the defendant agreed on 3 March.\n"
             "Payment follows in April, see clause 7(b).\n");
  write_file(docs() / "notes.md",
             "# Deposition notes\n\nThe witness described the warehouse inspection.\n"
             "Payment follows in April; see clause 7(b).\n");
  write_file(docs() / "page.htm",
             "<html>\n<body>\n<p>Hearing <b>schedule</b> for the appellate tribunal</p>\n"
             "</body>\n</html>\n");
  write_file(docs() / "brief.html",
             "<!DOCTYPE html>\n<html>\n<head>\n<title>Brief</title>\n</head>\n<body>\n"
             "<h1>Appellate brief</h1>\n<p>The tribunal erred in law.</p>\n</body>\n</html>\n");
  write_file(docs() / "empty.txt", "");
  write_file(docs() / "huge.txt", "");
  fs::resize_file(docs() / "huge.txt", (64u << 20) + 1);
}

int orchestrate() {
  auto xvfb = start_xvfb();
  if (!xvfb) {
    std::fprintf(stderr, "%s: %s\n", kProgram, xvfb.error().c_str());
    return 1;
  }
  char pattern[] = "/tmp/folioscan-first-hour-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  root = fs::canonical(pattern);
  prepare_documents();
  isolate_environment(root, xvfb->display());
  install_recording_opener(
      root, {"text/plain", "application/pdf",
             "application/vnd.openxmlformats-officedocument.wordprocessingml.document"});
  GTEST_FLAG_SET(filter, "FirstHourPhases.*");
  const int status = RUN_ALL_TESTS();
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return status;
}

// A phase: the real program's shell, set-up hook and dispatcher; it returns to main when its
// window has closed, as the program does.
int run_window_phase(const std::string& phase) {
  GTEST_FLAG_SET(filter, phase == "first" ? "FirstHour.*" : "AfterTheClose.*");
  auto builder = make_shell_builder();
  if (!builder) return 1;
  auto config = app_config();
  config.single_instance = false;
  return run_in_window(*builder, std::move(config), kProgram, [] { return RUN_ALL_TESTS(); });
}

}  // namespace
}  // namespace folioscan

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::string phase;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](const std::string& flag) -> std::optional<std::string> {
      if (arg.starts_with(flag)) return arg.substr(flag.size());
      return {};
    };
    if (auto v = value("--first-hour-phase=")) phase = *v;
    if (auto v = value("--first-hour-root=")) folioscan::root = *v;
    if (auto v = value("--first-hour-exhibit=")) folioscan::committed_exhibit = *v;
  }
  if (phase.empty()) return folioscan::orchestrate();
  return folioscan::run_window_phase(phase);
}
