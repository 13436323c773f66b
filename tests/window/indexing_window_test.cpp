// The real window indexing and searching a real folder: the shell, page, dispatcher and commands
// as the program runs them, under a private Xvfb with a fresh data folder. Nothing is stood in
// for; the test only holds the engine lock itself when it needs a run to wait for its Cancel.
// GIO's application tables point at a recording handler, so opening a hit records its path.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "src/app.h"
#include "src/app_state.h"
#include "src/commands.h"
#include "tests/window/window_driver.h"

namespace folioscan {
namespace {

std::string temp_root;
std::string docs;         // the indexed folder
std::string opened_file;  // where the recording handler writes each path it is asked to open

using namespace folioscan::testing;

std::shared_ptr<AppState> app_state() { return window().app().state<AppState>(); }

const std::string kDone = "Done — ";

// Indexing, in the order a user meets it: add through the chooser, re-index, a cancelled run.
TEST(IndexingWindow, AddFolderIndexesItAndShowsProgressThenTheSummary) {
  ASSERT_TRUE(wait_js("document.querySelector('.folder-empty')"));
  record_statuses();
  js("document.getElementById('add-folder').click(); return null;");
  ASSERT_TRUE(choose_folder(docs));
  ASSERT_TRUE(
      wait_js("document.getElementById('index-status-text').textContent.startsWith('Done')"));
  EXPECT_EQ(index_status(),
            json_text(kDone + "3 indexed, 0 unchanged, 0 removed, 0 skipped (3 files "
                              "scanned)."));
  // The busy message, then the run's progress (sent at its last file), then the summary.
  const std::string seen = js("return window.__statuses;");
  const size_t busy = seen.find("\"Indexing…\"");
  const size_t progress = seen.find("\"Indexing 3/3 — ");
  const size_t done = seen.find("\"Done — ");
  EXPECT_NE(busy, std::string::npos) << seen;
  EXPECT_NE(progress, std::string::npos) << seen;
  EXPECT_LT(busy, progress) << seen;
  EXPECT_LT(progress, done) << seen;
  EXPECT_EQ(js("return [...document.querySelectorAll('.folder-row .folder-path')]"
               ".map((e) => e.textContent);"),
            "[" + json_text(docs) + "]");
  ASSERT_TRUE(wait_idle());
  // Once the action ended the query box has the focus.
  ASSERT_TRUE(wait_js("document.activeElement === document.getElementById('search-input')"));
}

TEST(IndexingWindow, ReindexFindsEverythingUnchanged) {
  js("document.getElementById('reindex').click(); return null;");
  ASSERT_TRUE(
      wait_js("document.getElementById('index-status-text').textContent.startsWith('Done')"));
  EXPECT_EQ(index_status(),
            json_text(kDone + "0 indexed, 3 unchanged, 0 removed, 0 skipped (3 files "
                              "scanned)."));
  ASSERT_TRUE(wait_idle());
}

// The test holds the engine lock, so the run has said "work-started" but cannot start its work
// until the test lets it: Cancel is pressed in between and the run ends cancelled.
TEST(IndexingWindow, CancelDuringARunEndsItCancelled) {
  auto state = app_state();
  const uint64_t generation = state->index_generation->load();
  {
    auto engine = state->engine.lock();
    ASSERT_TRUE(engine);
    js("document.getElementById('reindex').click(); return null;");
    ASSERT_TRUE(
        wait_js("!document.getElementById('cancel-work').classList.contains('is-inactive')"));
    js("document.getElementById('cancel-work').click(); return null;");
    ASSERT_TRUE(wait_for([&] { return state->index_generation->load() == generation + 1; }));
    EXPECT_EQ(index_status(), "\"Cancelling…\"");
  }  // the run goes on, and meets the cancel
  ASSERT_TRUE(
      wait_js("document.getElementById('index-status-text').textContent.startsWith('Cancelled')"));
  EXPECT_EQ(index_status(),
            "\"Cancelled — 0 indexed, 0 unchanged, 0 removed, 0 skipped (3 files "
            "scanned).\"");
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(js("return document.getElementById('cancel-work').classList.contains('is-inactive');"),
            "true");
  // The folder and its documents stay.
  EXPECT_EQ(js("return document.querySelectorAll('.folder-row').length;"), "1");
}

TEST(IndexingWindow, AKeywordWithATypoMarksTheRightWords) {
  type_query("contrakt");
  ASSERT_TRUE(cards_are(R"(["contract.txt"])")) << card_titles();
  EXPECT_EQ(js("return [...document.querySelectorAll('.result-snippet mark')]"
               ".map((e) => e.textContent.toLowerCase());"),
            R"(["contract"])");
  EXPECT_EQ(js("return document.querySelector('.result-card').dataset.path ||"
               " document.querySelector('.result-card').getAttribute('data-path');"),
            json_text(docs + "/contract.txt"));
  EXPECT_EQ(js("return document.querySelector('.result-folder').textContent;"), json_text(docs));
}

TEST(IndexingWindow, ExactModeFindsPunctuationAcrossALineBreak) {
  js("const exact = document.getElementById('exact-search'); if (!exact.checked) exact.click();"
     " return null;");
  // Only the contract has the line break between the sentences; the memo has a space there.
  type_query("March.\nPayment");
  ASSERT_TRUE(cards_are(R"(["contract.txt"])")) << card_titles();
  type_query("March. Payment");
  ASSERT_TRUE(cards_are(R"(["memo.md"])")) << card_titles();
  type_query("March, Payment");
  ASSERT_TRUE(
      wait_js("document.querySelector('#results .empty-state') && "
              "document.querySelector('#results .empty-state').textContent === "
              "'No matching documents.'"));
  js("document.getElementById('exact-search').click(); return null;");
}

TEST(IndexingWindow, EnterOnACardOpensItThroughTheDesktop) {
  type_query("contract");
  ASSERT_TRUE(cards_are(R"(["contract.txt"])")) << card_titles();
  js("const card = document.querySelector('.result-card'); card.focus();"
     " card.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true,"
     " cancelable: true})); return null;");
  std::string recorded;
  ASSERT_TRUE(wait_for([&] {
    std::ifstream in(opened_file);
    recorded.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !recorded.empty() && recorded.back() == '\n';
  })) << "the handler was not started";
  EXPECT_EQ(recorded, docs + "/contract.txt\n");
  EXPECT_FALSE(
      wait_js("document.getElementById('index-status-text').textContent"
              ".startsWith('Open failed')",
              300));
}

// Tags in a file's name and text are shown as text: the results hold no such element.
TEST(IndexingWindow, HostileNamesAndTextsShowAsText) {
  type_query("evidence");
  ASSERT_TRUE(cards_are(R"(["<script>x.txt"])")) << card_titles();
  EXPECT_EQ(js("return document.querySelectorAll('#results script, #results b').length;"), "0");
  const std::string snippet = js("return document.querySelector('.result-snippet').textContent;");
  EXPECT_NE(snippet.find("<script>alert(1)</script>"), std::string::npos) << snippet;
  EXPECT_NE(snippet.find("<b>bold</b>"), std::string::npos) << snippet;
  EXPECT_EQ(js("return document.querySelector('.result-snippet mark').textContent;"),
            "\"evidence\"");
  EXPECT_EQ(js("return window.__hostile === undefined;"), "true");
}

TEST(IndexingWindow, RemoveEmptiesTheList) {
  js("document.querySelector('.folder-row .btn-remove').click(); return null;");
  ASSERT_TRUE(wait_js("document.querySelector('.folder-empty')"));
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(index_status(),
            json_text(kDone + "0 indexed, 0 unchanged, 3 removed, 0 skipped (0 files "
                              "scanned)."));
  EXPECT_EQ(js("return document.querySelector('.folder-empty').textContent;"),
            "\"No folders yet. Add a folder to index it.\"");
  // The search the action runs at its end finds nothing now.
  ASSERT_TRUE(wait_js("document.querySelectorAll('.result-card').length === 0"));
  EXPECT_EQ(js("return document.getElementById('reindex').disabled;"), "true");
}

// The chooser answers when the user closes it, here later than WebKit keeps the script context of
// its message replies (about ten seconds): the folder is added and indexed all the same. As the
// user met it: a second Add folder, after a Remove.
TEST(IndexingWindow, AFolderChosenAfterALongWaitIsAddedAndIndexed) {
  ASSERT_TRUE(wait_js("document.querySelector('.folder-empty')"));
  js("document.getElementById('add-folder').click(); return null;");
  ASSERT_TRUE(wait_for([] { return file_chooser() != nullptr; }));
  // A real wait for the context to expire: nothing may touch the page meanwhile.
  std::this_thread::sleep_for(std::chrono::seconds(15));
  ASSERT_TRUE(choose_folder(docs));
  const std::string summary =
      kDone + "3 indexed, 0 unchanged, 0 removed, 0 skipped (3 files scanned).";
  ASSERT_TRUE(
      wait_js("document.getElementById('index-status-text').textContent === " + json_text(summary)))
      << index_status();
  EXPECT_EQ(js("return [...document.querySelectorAll('.folder-row .folder-path')]"
               ".map((e) => e.textContent);"),
            "[" + json_text(docs) + "]");
  ASSERT_TRUE(wait_idle());
  type_query("contract");
  ASSERT_TRUE(cards_are(R"(["contract.txt"])")) << card_titles();
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The folder indexed.
void prepare_files() {
  const std::filesystem::path root = temp_root;
  docs = (root / "docs").string();
  std::filesystem::create_directories(docs);
  write_file(root / "docs" / "contract.txt",
             "The contract was signed in March.\nPayment follows in April.\n");
  write_file(root / "docs" / "memo.md",
             "Minutes of the meeting held in March. Payment was discussed at length.\n");
  write_file(root / "docs" / "<script>x.txt",
             "<script>window.__hostile = 1</script><script>alert(1)</script> and <b>bold</b> "
             "evidence\n");
}

}  // namespace
}  // namespace folioscan

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return folioscan::testing::run_dispatcher_window_tests(
      "indexing_window_tests", "folioscan-indexing-window",
      [](const std::filesystem::path& root, const std::filesystem::path& opened) {
        folioscan::temp_root = root.string();
        folioscan::opened_file = opened.string();
        folioscan::prepare_files();
      });
}
