// Hostile file names and texts in the real window: the shell, page, dispatcher and commands as the
// program runs them, under a private Xvfb with a fresh data folder. A folder holds files whose
// names and texts carry markup, script, entities, both quote kinds, bytes that are not UTF-8 and a
// line feed. Wherever the page shows them (progress line, titles, folders, snippets in both search
// modes) they must appear as text: no element of theirs, no script run, no policy violation. The
// page's own probes (a policy-violation recorder, a status-line observer, a recorder of the
// bridge's raw answers) are installed before the first folder is added.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "src/app.h"
#include "src/commands.h"
#include "tests/window/window_driver.h"

namespace folioscan {
namespace {

using namespace folioscan::testing;

std::string temp_root;
std::string docs;         // the folder chosen in the chooser
std::string opened_file;  // where the recording handler writes each path it is asked to open

const std::string kFffd = "\xEF\xBF\xBD";  // U+FFFD, which stands for each byte that is not UTF-8

// The hostile files. Each sits alone in a folder of its own, and the folders before it hold 24
// empty files each: the walk visits names in byte order and progress is sent every 25 files, so
// each hostile name is the one the progress line shows at 25, 50, 75 and 100.
struct Hostile {
  std::string folder;     // on disk
  std::string name;       // on disk
  std::string text;       // the file's text
  std::string shown_dir;  // the folder as the page shows it (path text)
  std::string shown;      // the name as the page shows it
};

const std::string kImgName = "<img src=x onerror=alert(1)>.txt";
const std::string kQuotedName = "\"quoted\" & 'single'.md";
const std::string kBrokenName = std::string("broken \xFF\xFE") + " name.txt";
const std::string kBrokenDir = std::string("5 \xFF\xFE") + "dir";
const std::string kBrokenShown = "broken " + kFffd + kFffd + " name.txt";
const std::string kLineFeedName = "line\nfeed.txt";

const std::string kImgText = "alpha payload <script>window.__pwned = 1</script> closes here\n";
const std::string kQuotedText =
    "bravo payload <img src=x onerror=\"window.__pwned = 2\"> and </mark><b>bold</b> after\n";
const std::string kBrokenText =
    "charlie payload &lt; stays four characters, \"double\" and 'single' quotes\n";
const std::string kLineFeedText =
    "delta payload <svg onload=window.__pwned=3></svg> <a href=\"javascript:window.__pwned=4\">"
    "link</a> end\n";
// Extraction keeps the words a browser shows of a web page: no tags, no script.
const std::string kPageText =
    "<html><head><script>window.__pwned = 5</script></head><body onload=\"window.__pwned = 6\">"
    "<p>echo payload <b onclick=\"window.__pwned = 7\">safe words</b></p>"
    "<img src=x onerror=\"window.__pwned = 8\"></body></html>\n";
const std::string kNotesText =
    "# foxtrot payload\n\n<div onmouseover=\"window.__pwned = 9\">hover</div>\n"
    "<script>window.__pwned = 10</script>\n";

std::vector<Hostile> hostiles() {
  return {
      {"1 <b>dir</b> & \"q\"", kImgName, kImgText, "1 <b>dir</b> & \"q\"", kImgName},
      {"3 plain", kQuotedName, kQuotedText, "3 plain", kQuotedName},
      {kBrokenDir, kBrokenName, kBrokenText, "5 " + kFffd + kFffd + "dir", kBrokenShown},
      {"7 plain", kLineFeedName, kLineFeedText, "7 plain", kLineFeedName},
  };
}

const std::string kPagesDir = "8 pages";
constexpr int kFillersPerSlot = 24;
constexpr int kTotalFiles = 4 * (kFillersPerSlot + 1) + 2;

std::string shown_path(const Hostile& h) { return docs + "/" + h.shown_dir + "/" + h.shown; }

// Everything in the results that is not plain text or a bare MARK holding text: other elements,
// attributes, comments. Titles and folders must hold text alone.
std::string markup_in_results() {
  return js(
      "const bad = [];"
      " for (const snippet of document.querySelectorAll('#results .result-snippet')) {"
      "   for (const node of snippet.childNodes) {"
      "     if (node.nodeType === Node.TEXT_NODE) continue;"
      "     if (node.nodeType === Node.ELEMENT_NODE && node.tagName === 'MARK' &&"
      "         node.attributes.length === 0 &&"
      "         [...node.childNodes].every((c) => c.nodeType === Node.TEXT_NODE)) continue;"
      "     bad.push(node.nodeName + ' in ' + snippet.innerHTML);"
      "   }"
      " }"
      " for (const el of document.querySelectorAll('#results .result-title,"
      "      #results .result-folder')) {"
      "   if (![...el.childNodes].every((c) => c.nodeType === Node.TEXT_NODE))"
      "     bad.push(el.className + ': ' + el.innerHTML);"
      " }"
      " return bad;");
}

// What a card shows, looked up by its title: title, folder, snippet text and mark texts.
std::string card_with_title(const std::string& title, const std::string& what) {
  return js(
      "const card = [...document.querySelectorAll('.result-card')].find((c) =>"
      " c.querySelector('.result-title').textContent === " +
      json_text(title) +
      "); if (!card) return null;"
      " const folder = card.querySelector('.result-folder').textContent;"
      " const snippet = card.querySelector('.result-snippet').textContent;"
      " const marks = [...card.querySelectorAll('.result-snippet mark')]"
      ".map((m) => m.textContent);"
      " const path = card.dataset.path; return " +
      what + ";");
}

// Nothing ran and the page's policy refused nothing.
void expect_nothing_ran() {
  EXPECT_EQ(js("return window.__violations;"), "[]");
  EXPECT_EQ(js("return window.__pwned === undefined;"), "true");
}

const std::string kDone = "Done — ";

// Before anything can load results: a recorder of policy violations (proved to fire by a probe
// that breaks the policy on purpose), an observer of the status line, a listener of the progress
// events, and a recorder of every raw answer the bridge hands to the page.
TEST(HostileFiles, ProbesAreInPlaceAndTheViolationRecorderFires) {
  ASSERT_TRUE(wait_js("document.querySelector('.folder-empty')"));
  js("window.__violations = [];"
     " document.addEventListener('securitypolicyviolation', (e) => window.__violations.push("
     "   e.violatedDirective + ' ' + e.blockedURI + ' ' + e.sample), true);"
     " return null;");
  // An inline handler as markup would bring it: the policy must refuse it, and say so.
  js("const probe = document.createElement('div'); probe.id = 'probe'; probe.hidden = true;"
     " probe.innerHTML = '<img src=\"x\" onerror=\"window.__probe = 1\">';"
     " document.body.appendChild(probe); return null;");
  ASSERT_TRUE(wait_js("window.__violations.length > 0"))
      << "the page's policy reported no violation of an inline handler";
  EXPECT_EQ(js("return window.__probe === undefined;"), "true");
  js("document.getElementById('probe').remove(); window.__violations = []; return null;");

  js("const status = document.getElementById('index-status-text');"
     " window.__statuses = []; window.__status_titles = []; window.__status_nodes = [];"
     " new MutationObserver((records) => { for (const r of records) {"
     "   if (r.type === 'attributes') { window.__status_titles.push(status.title); continue; }"
     "   for (const n of r.addedNodes) {"
     "     window.__statuses.push(n.textContent); window.__status_nodes.push(n.nodeType); } } })"
     " .observe(status, {childList: true, subtree: true, attributes: true,"
     "   attributeFilter: ['title']});"
     " window.__progress = [];"
     " window.folioscanShell.listen('index-progress', (e) => window.__progress.push(e.payload));"
     " window.__calls = {}; window.__answers = [];"
     " document.addEventListener('folioscan-bridge-call', (e) => {"
     "   const call = JSON.parse(e.detail); window.__calls[call.id] = call.cmd; });"
     " document.addEventListener('folioscan-bridge-answer', (e) =>"
     "   window.__answers.push(String(e.detail)));"
     " return null;");
  expect_nothing_ran();
}

TEST(HostileFiles, AddingTheFolderShowsEveryNameAsTextInTheProgressLine) {
  js("document.getElementById('add-folder').click(); return null;");
  ASSERT_TRUE(choose_folder(docs));
  ASSERT_TRUE(
      wait_js("document.getElementById('index-status-text').textContent.startsWith('Done')"));
  EXPECT_EQ(index_status(), json_text(kDone + "6 indexed, 0 unchanged, 0 removed, 96 skipped (" +
                                      std::to_string(kTotalFiles) + " files scanned)."));
  ASSERT_TRUE(wait_idle());

  // Each hostile name was the progress line's text, whole, and its path the tooltip.
  const std::string total = std::to_string(kTotalFiles);
  std::string expected_texts = "[\"Indexing…\"";
  std::string expected_titles = "[\"Indexing…\"";
  std::string expected_paths = "[";
  int done = 0;
  for (const auto& h : hostiles()) {
    done += kFillersPerSlot + 1;
    expected_texts +=
        "," + json_text("Indexing " + std::to_string(done) + "/" + total + " — " + h.shown);
    expected_titles += "," + json_text(shown_path(h));
    expected_paths += json_text(shown_path(h)) + ",";
  }
  const std::string last = docs + "/" + kPagesDir + "/page.html";
  expected_texts += "," + json_text("Indexing " + total + "/" + total + " — page.html");
  expected_texts += "," +
                    json_text(kDone + "6 indexed, 0 unchanged, 0 removed, 96 skipped (" + total +
                              " files scanned).") +
                    "]";
  expected_titles += "," + json_text(last);
  expected_titles += "," +
                     json_text(kDone + "6 indexed, 0 unchanged, 0 removed, 96 skipped (" + total +
                               " files scanned).") +
                     "]";
  expected_paths += json_text(last) + "]";
  EXPECT_EQ(js("return window.__statuses;"), expected_texts);
  EXPECT_EQ(js("return window.__status_titles.filter((t, i, all) => i === 0 || t !== all[i - 1]);"),
            expected_titles);
  EXPECT_EQ(js("return window.__progress.map((p) => p.current_path);"), expected_paths);
  // Text nodes only, ever.
  EXPECT_EQ(js("return window.__status_nodes.every((t) => t === Node.TEXT_NODE);"), "true");
  EXPECT_EQ(js("return document.querySelectorAll('#index-status-text *').length;"), "0");
  EXPECT_EQ(js("return [...document.querySelectorAll('.folder-row .folder-path')]"
               ".map((e) => e.textContent);"),
            "[" + json_text(docs) + "]");
  expect_nothing_ran();
}

TEST(HostileFiles, KeywordHitsShowNamesFoldersAndPayloadsAsText) {
  set_exact(false);
  type_query("payload");
  // JavaScript sorts by code units: '"' < '<' < 'b' < 'l' < 'n' < 'p'.
  ASSERT_TRUE(cards_are("[" + json_text(kQuotedName) + "," + json_text(kImgName) + "," +
                        json_text(kBrokenShown) + "," + json_text(kLineFeedName) +
                        ",\"notes.md\",\"page.html\"]"))
      << card_titles();
  EXPECT_EQ(markup_in_results(), "[]");
  for (const auto& h : hostiles()) {
    SCOPED_TRACE(h.shown);
    EXPECT_EQ(card_with_title(h.shown, "folder"), json_text(docs + "/" + h.shown_dir));
    EXPECT_EQ(card_with_title(h.shown, "path"), json_text(shown_path(h)));
    EXPECT_EQ(card_with_title(h.shown, "marks.map((m) => m.toLowerCase())"), "[\"payload\"]");
    // The whole text is shorter than a snippet: it shows whole, as written.
    std::string text = h.text;
    text.pop_back();
    EXPECT_EQ(card_with_title(h.shown, "snippet.trim()"), json_text(text));
  }
  // The page's text: the words it shows, never its tags, script or handlers.
  EXPECT_EQ(card_with_title("page.html",
                            "snippet.includes('echo payload safe words') &&"
                            " !snippet.includes('<') && !snippet.includes('pwned')"),
            "true")
      << card_with_title("page.html", "snippet");
  EXPECT_EQ(card_with_title("notes.md",
                            "snippet.includes("
                            "'<div onmouseover=\"window.__pwned = 9\">hover</div>')"
                            " && snippet.includes('<script>window.__pwned = 10')"),
            "true")
      << card_with_title("notes.md", "snippet");
  expect_nothing_ran();
}

TEST(HostileFiles, ExactHitsShowNeedlesWithMarkupAsText) {
  set_exact(true);
  struct Case {
    std::string needle;
    std::string titles;  // sorted JSON array
    std::string title;   // the card whose mark is checked
  };
  const std::vector<Case> cases = {
      {"<script>window.__pwned", "[" + json_text(kImgName) + ",\"notes.md\"]", kImgName},
      {"&lt;", "[" + json_text(kBrokenShown) + "]", kBrokenShown},
      {"\"double\" and 'single'", "[" + json_text(kBrokenShown) + "]", kBrokenShown},
      {"</mark><b>bold</b>", "[" + json_text(kQuotedName) + "]", kQuotedName},
      // Only in a file name: the snippet is cut from the name.
      {"onerror=alert(1)>", "[" + json_text(kImgName) + "]", kImgName},
      {"<img src=x onerror=\"window", "[" + json_text(kQuotedName) + "]", kQuotedName},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.needle);
    type_query(c.needle);
    ASSERT_TRUE(cards_are(c.titles)) << card_titles();
    EXPECT_EQ(markup_in_results(), "[]");
    // The same card may still show the previous needle: wait for one mark per card, this one.
    EXPECT_TRUE(
        wait_js("[...document.querySelectorAll('.result-card')].every((card) => {"
                " const marks = card.querySelectorAll('.result-snippet mark');"
                " return marks.length === 1 && marks[0].textContent === " +
                json_text(c.needle) + "; })"))
        << card_with_title(c.title, "marks");
    EXPECT_EQ(card_with_title(c.title, "snippet.includes(" + json_text(c.needle) + ")"), "true");
  }
  type_query("onerror=alert(1)>");
  ASSERT_TRUE(cards_are("[" + json_text(kImgName) + "]")) << card_titles();
  EXPECT_EQ(card_with_title(kImgName, "snippet"), json_text(kImgName));
  set_exact(false);
  expect_nothing_ran();
}

// The answers the page received parse, and so do answers the test asks for through the page's
// own interface; the paths in them are the texts the back end indexed.
TEST(HostileFiles, CommandAnswersParseAndPathsRoundTrip) {
  // The last switch of mode scheduled the page's own search 250 ms later, and a search started
  // after ours would make ours stale (answered with no hits). Let the page's search start and
  // answer first: a page timer set now for longer than the page's wait runs after it.
  js("await new Promise((r) => setTimeout(r, 300)); return null;");
  ASSERT_TRUE(wait_js(
      "Object.keys(window.__calls).filter((id) => window.__calls[id] === 'search_documents')"
      ".every((id) => window.__answers.some((a) => String(JSON.parse(a)[0]) === id))"))
      << js("return [window.__calls, window.__answers];");
  for (const auto& h : hostiles()) {
    SCOPED_TRACE(h.shown);
    // The first word of the text finds the file alone.
    const std::string word = h.text.substr(0, h.text.find(' '));
    const std::string hits =
        js("const hits = await window.folioscanShell.invoke('search_documents', {query: " +
           json_text(word) + ", folders: [" + json_text(docs) +
           "], limit: 25, exact: false});"
           " return hits.map((h) => [h.file_name, h.file_path, h.parent_folder]);");
    EXPECT_EQ(hits, "[[" + json_text(h.shown) + "," + json_text(shown_path(h)) + "," +
                        json_text(docs + "/" + h.shown_dir) + "]]");
  }
  EXPECT_EQ(js("return await window.folioscanShell.invoke('list_folders');"),
            "{\"folders\":[" + json_text(docs) + "],\"needs_reindex\":false}");

  // Every raw answer the bridge handed over, the page's own and the ones above.
  const std::string parsed =
      js("const out = {count: 0, failed: [], commands: {}};"
         " for (const detail of window.__answers) {"
         "   try {"
         "     const [id, raw] = JSON.parse(detail); const [ok, value] = JSON.parse(raw);"
         "     const cmd = window.__calls[id]; out.count++;"
         "     out.commands[cmd] = (out.commands[cmd] || 0) + 1;"
         "     if (!ok) out.failed.push(cmd + ': ' + value);"
         "     if (cmd === 'search_documents') for (const hit of value)"
         "       if (Object.keys(hit).join() !== 'file_name,file_path,parent_folder,snippet' ||"
         "           !Object.values(hit).every((v) => typeof v === 'string'))"
         "         out.failed.push('hit ' + JSON.stringify(hit));"
         "   } catch (error) { out.failed.push(String(error) + ' in ' + detail); }"
         " }"
         " return [out.failed, out.count >= 10, ['list_folders', 'select_folder_dialog',"
         "   'add_folder', 'search_documents'].every((c) => out.commands[c] > 0)];");
  EXPECT_EQ(parsed, "[[],true,true]") << js("return window.__answers;");
  expect_nothing_ran();
}

std::string recorded_opens() {
  std::ifstream in(opened_file);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void click_card(const std::string& title) {
  js("[...document.querySelectorAll('.result-card')].find((c) =>"
     " c.querySelector('.result-title').textContent === " +
     json_text(title) + ").click(); return null;");
}

// A name made of valid UTF-8 opens, however hostile; the broken one cannot: its path text names
// no file, so nothing opens and the status line says so.
TEST(HostileFiles, OpeningTheBrokenNameOpensNothingAndSaysWhy) {
  set_exact(false);
  type_query("payload");
  ASSERT_TRUE(wait_js("document.querySelectorAll('.result-card').length === 6")) << card_titles();

  const std::string img_path = docs + "/" + hostiles()[0].folder + "/" + kImgName;
  click_card(kImgName);
  std::string recorded;
  ASSERT_TRUE(wait_for([&] {
    recorded = recorded_opens();
    return !recorded.empty() && recorded.back() == '\n';
  })) << "the handler was not started";
  EXPECT_EQ(recorded, img_path + "\n");

  const std::string broken = shown_path(hostiles()[2]);
  click_card(kBrokenShown);
  ASSERT_TRUE(wait_js(
      "document.getElementById('index-status-text').textContent.startsWith('Open failed')"));
  EXPECT_EQ(index_status(), json_text("Open failed: File not found: " + broken));
  EXPECT_EQ(js("return document.getElementById('index-status-text').childNodes.length === 1 &&"
               " document.getElementById('index-status-text').firstChild.nodeType ==="
               " Node.TEXT_NODE;"),
            "true");
  // The first open alone was recorded (the handler would have been started by now).
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(recorded_opens(), img_path + "\n");
  expect_nothing_ran();
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

void prepare_files() {
  const std::filesystem::path root = std::filesystem::path(temp_root) / "docs";
  docs = root.string();
  int slot = 0;
  for (const auto& h : hostiles()) {
    const auto fillers = root / (std::to_string(slot) + " filler");
    std::filesystem::create_directories(fillers);
    for (int i = 0; i < kFillersPerSlot; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "f%02d.txt", i);
      write_file(fillers / name, "");
    }
    std::filesystem::create_directories(root / h.folder);
    write_file(root / h.folder / h.name, h.text);
    slot += 2;
  }
  std::filesystem::create_directories(root / kPagesDir);
  write_file(root / kPagesDir / "page.html", kPageText);
  write_file(root / kPagesDir / "notes.md", kNotesText);
}

}  // namespace
}  // namespace folioscan

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return folioscan::testing::run_dispatcher_window_tests(
      "hostile_files_tests", "folioscan-hostile-files",
      [](const std::filesystem::path& root, const std::filesystem::path& opened) {
        folioscan::temp_root = root.string();
        folioscan::opened_file = opened.string();
        folioscan::prepare_files();
      });
}
