// The real window under a private Xvfb: the shell with the real page, bridge and dispatcher.
// The shell owns the main thread; the tests run on a driver thread and steer the page by script.
// The commands that come with indexing and searching are stood in for by a held answer that the
// test gives itself, so the page's behaviour around them can be driven.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "src/app.h"
#include "src/commands.h"
#include "src/folder_registry.h"
#include "src/shell/context_menu.h"
#include "tests/window/window_driver.h"

namespace folioscan {
namespace {

using shell::InvokeCall;
using namespace folioscan::testing;

// The calls held back by the stand-in for the commands not built yet.
struct HeldCalls {
  std::mutex mu;
  std::deque<InvokeCall> calls;
  std::vector<std::string> seen;  // every command name the page invoked, in order

  // The oldest held call of `name` (with these JSON arguments, when given).
  std::optional<InvokeCall> take(const std::string& name, const std::string& args = "") {
    std::lock_guard lock(mu);
    for (auto it = calls.begin(); it != calls.end(); ++it) {
      if (it->command == name && (args.empty() || it->args.json == args)) {
        InvokeCall call = *it;
        calls.erase(it);
        return call;
      }
    }
    return std::nullopt;
  }
  size_t count_seen(const std::string& name) {
    std::lock_guard lock(mu);
    return static_cast<size_t>(std::count(seen.begin(), seen.end(), name));
  }
  size_t count_held(const std::string& name) {
    std::lock_guard lock(mu);
    return static_cast<size_t>(std::count_if(
        calls.begin(), calls.end(), [&](const InvokeCall& c) { return c.command == name; }));
  }
};

HeldCalls held;
std::string temp_root;
std::string invoke_key;  // this start's key, known to the test to play the strongest attacker

bool test_handler(InvokeCall& call) {
  {
    std::lock_guard lock(held.mu);
    held.seen.push_back(call.command);
    // "test_hold" exists only in this program: a call the test answers when it chooses.
    if (call.command == "add_folder" || call.command == "remove_folder" ||
        call.command == "reindex_folders" || call.command == "search_documents" ||
        call.command == "test_hold") {
      held.calls.push_back(call);
      return true;
    }
  }
  // Also only here: answers its arguments back from a pool thread, or, when they ask to fail,
  // rejects with a text naming them at once.
  if (call.command == "test_echo") {
    const shell::Resolver resolver = call.resolver;
    const std::string args = call.args.json;
    if (args.find("\"fail\":true") != std::string::npos) {
      resolver.reject("failed: " + args);
    } else if (auto spawned = call.app.spawn(
                   [resolver, args] { resolver.resolve_json("{\"echo\":" + args + "}"); });
               !spawned) {
      resolver.reject(spawned.error());
    }
    return true;
  }
  return dispatch_command(call);
}

std::shared_ptr<AppState> app_state() { return window().app().state<AppState>(); }

std::string status() {
  return js("return document.getElementById('index-status-text').textContent;");
}

void reload_with(std::vector<std::string> folders, bool needs_reindex) {
  ASSERT_TRUE(set_folders(*app_state(), std::move(folders)));
  **app_state()->needs_reindex.lock() = needs_reindex;
  js("window.__stale = true; location.reload(); return null;");
  ASSERT_TRUE(
      wait_js("window.__stale === undefined && document.readyState === 'complete' && "
              "document.getElementById('folder-list').children.length > 0"));
}

// The application window's content (the web view, or what replaced it). Main thread only.
GtkWidget* window_content() {
  GtkWidget* content = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l != nullptr; l = l->next) {
    if (GTK_IS_APPLICATION_WINDOW(l->data)) content = gtk_bin_get_child(GTK_BIN(l->data));
  }
  g_list_free(tops);
  return content;
}

WebKitWebView* web_view() {
  GtkWidget* content = window_content();
  return content != nullptr && WEBKIT_IS_WEB_VIEW(content) ? WEBKIT_WEB_VIEW(content) : nullptr;
}

std::vector<WebKitContextMenuAction> stock_actions(WebKitContextMenu* menu) {
  std::vector<WebKitContextMenuAction> actions;
  for (GList* l = webkit_context_menu_get_items(menu); l != nullptr; l = l->next) {
    actions.push_back(webkit_context_menu_item_get_stock_action(WEBKIT_CONTEXT_MENU_ITEM(l->data)));
  }
  return actions;
}

TEST(Window, LoadsOnTheEmptyState) {
  ASSERT_TRUE(wait_js("document.querySelector('.folder-empty')"));
  EXPECT_EQ(js("return document.title;"), "\"folioscan\"");
  EXPECT_EQ(js("return document.querySelector('.folder-empty').textContent;"),
            "\"No folders yet. Add a folder to index it.\"");
  EXPECT_EQ(js("return document.querySelector('#results .empty-state').textContent;"),
            "\"Add a folder, then search by keyword.\"");
  // Only "Add folder" is usable.
  EXPECT_EQ(js("return ['add-folder','reindex','search-input','search-all','cancel-work']"
               ".map((id) => document.getElementById(id).disabled);"),
            "[false,true,true,true,true]");
  EXPECT_EQ(js("return document.getElementById('search-all-label').hidden;"), "true");
  EXPECT_EQ(js("return document.getElementById('cancel-work').classList.contains('is-inactive');"),
            "true");
  EXPECT_EQ(
      js("return document.getElementById('search-hint').innerHTML;"),
      R"("Separate keywords with <code>\"</code>. Use <code>\\\"</code> to search for a quotation mark.")");
  EXPECT_EQ(held.count_seen("list_folders"), 1u);
}

TEST(Window, BridgeAnswersPlainTextsAndTheSchemeIsLockedDown) {
  EXPECT_EQ(js("try { await folioscanShell.invoke('List_folders'); return 'resolved'; }"
               " catch (e) { return [typeof e, e]; }"),
            R"(["string","Command List_folders not found"])");
  EXPECT_EQ(js("return await folioscanShell.invoke('list_folders');"),
            R"({"folders":[],"needs_reindex":false})");
  // No inline script runs under the page's policy.
  EXPECT_EQ(js("const s = document.createElement('script'); s.textContent = 'window.__inline = 1';"
               " document.body.appendChild(s); await new Promise((r) => setTimeout(r, 100));"
               " return window.__inline === undefined;"),
            "true");
  // Navigation away from our scheme is refused.
  js("location.href = 'https://example.com/'; return null;");
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(js("return location.href;"), "\"folioscan://app/index.html\"");
  // The page sees the interface but not the key.
  EXPECT_EQ(js("return Object.keys(folioscanShell).sort();"), R"(["invoke","listen","os"])");
}

// Page script cannot learn the key: the native channel is not in its reach, so wrapping its
// postMessage (which once leaked the key) is impossible, and nothing the page can observe while
// the bridge works carries the key.
TEST(Window, PageScriptCannotReadTheInvokeKey) {
  const std::string seen = js(R"(
    const captured = [];
    const handlers = window.webkit && window.webkit.messageHandlers;
    const channel = handlers && handlers.folioscanBridge;
    if (channel) {
      const original = channel.postMessage.bind(channel);
      channel.postMessage = (message) => { captured.push(JSON.stringify(message)); return original(message); };
    }
    const originalDispatch = EventTarget.prototype.dispatchEvent;
    EventTarget.prototype.dispatchEvent = function (event) {
      captured.push(String(event.type) + " " + JSON.stringify(event.detail));
      return originalDispatch.call(this, event);
    };
    const record = (event) => captured.push(JSON.stringify(event.detail === undefined ? null : event.detail));
    for (const type of ["folioscan-bridge-call", "folioscan-bridge-answer", "message"]) {
      document.addEventListener(type, record, true);
      window.addEventListener(type, record, true);
    }
    let answer;
    try { answer = await folioscanShell.invoke("list_folders"); } finally {
      EventTarget.prototype.dispatchEvent = originalDispatch;
    }
    return { channel: !!channel, answered: answer !== undefined, captured: captured.join(" | ") };
  )");
  EXPECT_NE(seen.find("\"channel\":false"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\"answered\":true"), std::string::npos) << seen;
  ASSERT_FALSE(invoke_key.empty());
  EXPECT_EQ(seen.find(invoke_key), std::string::npos) << "the key leaked to the page: " << seen;
}

// A frame inside the page cannot post to the native channel, not even with the right key.
TEST(Window, AFrameInThePageCannotCallTheBackEnd) {
  const uint64_t generation = app_state()->search_generation->load();
  std::string script = R"(
    const frame = document.createElement("iframe");
    frame.src = "about:blank";
    document.body.appendChild(frame);
    await new Promise((r) => setTimeout(r, 100));
    const w = frame.contentWindow;
    const channel = w.webkit && w.webkit.messageHandlers && w.webkit.messageHandlers.folioscanBridge;
    let result = "no channel";
    if (channel) {
      try {
        result = await channel.postMessage({ key: KEY, kind: "invoke", cmd: "cancel_work", args: "{}" });
      } catch (error) {
        result = "refused: " + String(error);
      }
    }
    frame.remove();
    return result;
  )";
  script.replace(script.find("KEY"), 3, "\"" + invoke_key + "\"");
  const std::string outcome = js(script);
  EXPECT_EQ(outcome, "\"no channel\"");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(app_state()->search_generation->load(), generation) << "cancel_work ran for the frame";
}

TEST(Window, FolderListTicksAndTheSearchAllBox) {
  reload_with({"/cases/alpha", "/cases/beta"}, false);
  EXPECT_EQ(js("return [...document.querySelectorAll('.folder-row .folder-path')]"
               ".map((e) => e.textContent);"),
            R"(["/cases/alpha","/cases/beta"])");
  EXPECT_EQ(js("return [...document.querySelectorAll('.folder-row input')].map((b) => b.checked);"),
            "[true,true]");
  EXPECT_EQ(js("const all = document.getElementById('search-all');"
               " return [document.getElementById('search-all-label').hidden, all.checked,"
               " all.indeterminate, document.getElementById('search-input').disabled];"),
            "[false,true,false,false]");
  js("const box = document.querySelector('.folder-row input'); box.click(); return null;");
  EXPECT_EQ(js("const all = document.getElementById('search-all');"
               " return [all.checked, all.indeterminate];"),
            "[false,true]");
  // Nothing ticked and a query typed: no search, a hint to select a folder.
  const size_t searches = held.count_seen("search_documents");
  js("document.getElementById('search-all').click();"  // ticks all
     "document.getElementById('search-all').click();"  // unticks all
     "const input = document.getElementById('search-input'); input.value = 'contract';"
     "input.dispatchEvent(new Event('input')); return null;");
  ASSERT_TRUE(
      wait_js("document.querySelector('#results .empty-state') && "
              "document.querySelector('#results .empty-state').textContent === "
              "'Select a folder to search.'"));
  EXPECT_EQ(held.count_seen("search_documents"), searches);
  js("document.getElementById('search-all').click(); document.getElementById('search-input')"
     ".value = ''; document.getElementById('search-input').dispatchEvent(new Event('input'));"
     " return null;");
  ASSERT_TRUE(
      wait_js("document.querySelector('#results .empty-state').textContent === "
              "'Add a folder, then search by keyword.'"));
}

TEST(Window, SearchIsDebouncedAndCancelShowsOnlyOnceWorkStarted) {
  const size_t before = held.count_seen("search_documents");
  js("const input = document.getElementById('search-input');"
     " for (const text of ['c', 'co', 'contract']) { input.value = text;"
     " input.dispatchEvent(new Event('input')); await new Promise((r) => setTimeout(r, 40)); }"
     " return null;");
  ASSERT_TRUE(wait_for([&] { return held.count_seen("search_documents") > before; }));
  // A search the page still had scheduled would be due before a page timer set now for longer
  // than the page's 250 ms, however late the timers run on a loaded machine.
  js("await new Promise((r) => setTimeout(r, 300)); return null;");
  EXPECT_EQ(held.count_seen("search_documents"), before + 1) << "one search after the last key";
  auto search = held.take("search_documents");
  ASSERT_TRUE(search);
  EXPECT_EQ(
      search->args.json,
      R"({"query":"contract","folders":["/cases/alpha","/cases/beta"],"limit":25,"exact":false})");
  EXPECT_EQ(js("return document.getElementById('cancel-work').classList.contains('is-inactive');"),
            "true");
  ASSERT_TRUE(window().app().emit("work-started", "null"));
  ASSERT_TRUE(wait_js("!document.getElementById('cancel-work').classList.contains('is-inactive')"));
  EXPECT_EQ(js("return document.getElementById('cancel-work').disabled;"), "false");

  search->resolver.resolve_json(
      R"([{"file_name":"brief.txt","file_path":"/cases/alpha/brief.txt","parent_folder":"/cases/alpha","snippet":"the <mark>contract</mark> \"x\""}])");
  ASSERT_TRUE(wait_js("document.querySelector('.result-card')"));
  EXPECT_EQ(js("const c = document.querySelector('.result-card'); return [c.dataset.path,"
               " c.getAttribute('role'), c.tabIndex, c.querySelector('.result-title').textContent,"
               " c.querySelector('.result-snippet mark').textContent];"),
            R"(["/cases/alpha/brief.txt","button",0,"brief.txt","contract"])");
  EXPECT_EQ(js("return document.getElementById('cancel-work').classList.contains('is-inactive');"),
            "true");
}

TEST(Window, KeyboardRules) {
  // Enter or Space on a focused card opens it; the real open_file answers that it is missing.
  js("const c = document.querySelector('.result-card'); c.focus();"
     " const e = new KeyboardEvent('keydown', {key: 'Enter', bubbles: true, cancelable: true});"
     " c.dispatchEvent(e); return e.defaultPrevented;");
  ASSERT_TRUE(
      wait_js("document.getElementById('index-status-text').textContent.startsWith('Open')"));
  EXPECT_EQ(status(), "\"Open failed: File not found: /cases/alpha/brief.txt\"");

  // Enter in the query box is no line break in keyword mode, but is in exact mode.
  const std::string press_enter =
      "const e = new KeyboardEvent('keydown', {key: 'Enter', bubbles: true, cancelable: true});"
      " document.getElementById('search-input').dispatchEvent(e); return e.defaultPrevented;";
  EXPECT_EQ(js(press_enter), "true");
  js("document.getElementById('exact-search').click(); return null;");
  EXPECT_EQ(js(press_enter), "false");
  EXPECT_EQ(js("return document.getElementById('search-hint').textContent;"),
            "\"Matches the text exactly, including spaces, punctuation, and line breaks.\"");
  js("document.getElementById('exact-search').click(); return null;");
  EXPECT_EQ(js("return document.getElementById('search-hint').textContent;"),
            R"("Separate keywords with \". Use \\\" to search for a quotation mark.")");
  // Clearing the query while a search is outstanding cancels it.
  ASSERT_TRUE(wait_for([&] { return held.take("search_documents").has_value(); }));
  js("const input = document.getElementById('search-input'); input.value = 'deed';"
     " input.dispatchEvent(new Event('input')); return null;");
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard lock(held.mu);
    return std::any_of(held.calls.begin(), held.calls.end(),
                       [](const InvokeCall& c) { return c.command == "search_documents"; });
  }));
  const uint64_t generation = app_state()->search_generation->load();
  js("const input = document.getElementById('search-input'); input.value = '   ';"
     " input.dispatchEvent(new Event('input')); return null;");
  ASSERT_TRUE(wait_for([&] { return app_state()->search_generation->load() == generation + 1; }));
  ASSERT_TRUE(
      wait_js("document.querySelector('#results .empty-state') && "
              "document.querySelector('#results .empty-state').textContent === "
              "'Add a folder, then search by keyword.'"));
  held.take("search_documents");
}

TEST(Window, IndexingActionLocksTheControlsUntilItsSummary) {
  js("document.getElementById('reindex').click(); return null;");
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard lock(held.mu);
    return !held.calls.empty() && held.calls.back().command == "reindex_folders";
  }));
  EXPECT_EQ(status(), "\"Re-indexing…\"");
  EXPECT_EQ(js("return ['add-folder','reindex','search-input','exact-search','search-all']"
               ".map((id) => document.getElementById(id).disabled)"
               ".concat([...document.querySelectorAll('#folder-list input, #folder-list button')]"
               ".map((e) => e.disabled));"),
            "[true,true,true,true,true,true,true,true,true]");
  // A second action while one runs is ignored.
  js("document.getElementById('reindex').disabled = false;"
     " document.getElementById('reindex').click(); return null;");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(held.count_seen("reindex_folders"), 1u);

  EXPECT_EQ(js("return document.getElementById('cancel-work').classList.contains('is-inactive');"),
            "true");
  ASSERT_TRUE(window().app().emit("work-started", "null"));
  ASSERT_TRUE(window().app().emit(
      "index-progress",
      R"({"indexed":2,"skipped":1,"total":9,"current_path":"/cases/alpha/sub/"})"));
  ASSERT_TRUE(
      wait_js("document.getElementById('index-status-text').textContent.startsWith('Indexing')"));
  EXPECT_EQ(status(), "\"Indexing 3/9 — /cases/alpha/sub/\"");
  const uint64_t generation = app_state()->index_generation->load();
  js("document.getElementById('cancel-work').click(); return null;");
  ASSERT_TRUE(wait_for([&] { return app_state()->index_generation->load() == generation + 1; }));
  EXPECT_EQ(status(), "\"Cancelling…\"");

  auto reindex = held.take("reindex_folders");
  ASSERT_TRUE(reindex);
  reindex->resolver.resolve_json(
      R"({"indexed":1,"removed":0,"skipped":2,"cancelled":true,"total":3,"folders":["/cases/alpha"]})");
  ASSERT_TRUE(wait_js("!document.getElementById('reindex').disabled"));
  EXPECT_EQ(status(),
            "\"Cancelled — 1 indexed, 0 unchanged, 0 removed, 2 skipped (3 files scanned).\"");
  EXPECT_EQ(js("return [...document.querySelectorAll('.folder-row .folder-path')].length;"), "1");
  EXPECT_EQ(js("return document.getElementById('cancel-work').classList.contains('is-inactive');"),
            "true");
  held.take("search_documents");  // the search the action runs at its end
}

TEST(Window, ARebuiltIndexRefreshesByItself) {
  reload_with({"/cases/alpha"}, true);
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard lock(held.mu);
    return !held.calls.empty() && held.calls.back().command == "reindex_folders";
  }));
  EXPECT_EQ(status(), "\"Refreshing the index…\"");
  held.take("reindex_folders")->resolver.reject("the index is busy");
  ASSERT_TRUE(
      wait_js("document.getElementById('index-status-text').textContent === "
              "'the index is busy'"));
  EXPECT_EQ(js("return document.getElementById('add-folder').disabled;"), "false");
}

// One chooser at a time, whether the page asks twice or the button is clicked twice.
TEST(Window, OnlyOneFolderChooserOpensAtATime) {
  js("window.__choices = []; for (let i = 0; i < 2; i++) folioscanShell.invoke("
     "'select_folder_dialog').then((c) => window.__choices.push(c)); return null;");
  ASSERT_TRUE(wait_for([&] { return file_chooser() != nullptr; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(file_choosers().size(), 1u);
  GtkWidget* chooser = file_chooser();
  on_main([&] { gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL); });
  ASSERT_TRUE(wait_js("window.__choices.length === 2"));
  EXPECT_EQ(js("return window.__choices;"), "[null,null]");

  const size_t asked = held.count_seen("select_folder_dialog");
  js("document.getElementById('add-folder').click(); document.getElementById('add-folder')"
     ".click(); return null;");
  ASSERT_TRUE(wait_for([&] { return file_chooser() != nullptr; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(file_choosers().size(), 1u);
  EXPECT_EQ(held.count_seen("select_folder_dialog"), asked + 1);
  chooser = file_chooser();
  on_main([&] { gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL); });
  ASSERT_TRUE(wait_for([&] { return file_chooser() == nullptr; }));
}

// A second start of the program on the same data folder, with no session bus to find the first
// one through: it says so on standard error, exits non-zero and changes nothing.
TEST(Window, ASecondProcessOnTheSameDataFolderStops) {
  const std::filesystem::path data = temp_root + "/data/com.folioscan.app";
  auto listing = [&] {
    std::vector<std::pair<std::string, std::filesystem::file_time_type>> entries;
    for (auto& e : std::filesystem::recursive_directory_iterator(data))
      entries.emplace_back(e.path().string(), e.last_write_time());
    std::sort(entries.begin(), entries.end());
    return entries;
  };
  const auto before = listing();
  const std::string errors = temp_root + "/second-start.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  char program[] = "/proc/self/exe";
  char mode[] = "--run-app";
  char* argv[] = {program, mode, nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, program, &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (!wait_for([&] { return ::waitpid(pid, &status, WNOHANG) == pid; })) {
    ::kill(pid, SIGKILL);  // it ran on: stop the process this test started
    ::waitpid(pid, &status, 0);
    FAIL() << "the second process kept running";
  }
  std::ifstream in(errors);
  std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_TRUE(WIFEXITED(status)) << said;
  EXPECT_NE(WEXITSTATUS(status), 0);
  EXPECT_NE(said.find("folioscan is already running with the data folder " + data.string()),
            std::string::npos)
      << said;
  EXPECT_EQ(listing(), before);
}

// WebKit's own menu (reload, downloads, navigation, inspection) is gone; only editing stays.
TEST(Window, TheContextMenuOffersOnlyEditing) {
  on_main([] {
    WebKitContextMenu* menu = webkit_context_menu_new();
    for (auto action :
         {WEBKIT_CONTEXT_MENU_ACTION_RELOAD, WEBKIT_CONTEXT_MENU_ACTION_COPY,
          WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK,
          WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD, WEBKIT_CONTEXT_MENU_ACTION_CUT,
          WEBKIT_CONTEXT_MENU_ACTION_PASTE, WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT,
          WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, WEBKIT_CONTEXT_MENU_ACTION_GO_BACK}) {
      webkit_context_menu_append(menu, webkit_context_menu_item_new_from_stock_action(action));
      webkit_context_menu_append(menu, webkit_context_menu_item_new_separator());
    }
    EXPECT_TRUE(shell::keep_editing_items(menu));
    EXPECT_EQ(stock_actions(menu),
              (std::vector<WebKitContextMenuAction>{
                  WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_CUT,
                  WEBKIT_CONTEXT_MENU_ACTION_PASTE, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL}));
    g_object_unref(menu);

    // The page's own menu, as WebKit builds it on empty space: nothing is shown at all.
    menu = webkit_context_menu_new();
    for (auto action : {WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_RELOAD,
                        WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT}) {
      webkit_context_menu_append(menu, webkit_context_menu_item_new_from_stock_action(action));
    }
    WebKitWebView* view = web_view();
    ASSERT_NE(view, nullptr);
    gboolean handled = FALSE;
    g_signal_emit_by_name(view, "context-menu", menu, nullptr, nullptr, &handled);
    EXPECT_TRUE(handled) << "the view shows no menu";
    EXPECT_EQ(webkit_context_menu_get_n_items(menu), 0u);
    g_object_unref(menu);
  });
}

// No download ever lands on disk: not one the page asks for, not one started as WebKit's menu
// item "Download Linked File" starts it.
TEST(Window, DownloadsAreRefused) {
  const std::string source = temp_root + "/saved-by-page-source.txt";
  std::ofstream(source) << "remote bytes";
  js("const a = document.createElement('a'); a.href = 'folioscan://app/styles.css';"
     " a.download = 'saved-by-page.css'; document.body.appendChild(a); a.click(); a.remove();"
     " return null;");
  on_main([&] {
    WebKitDownload* download =
        webkit_web_view_download_uri(web_view(), ("file://" + source).c_str());
    webkit_download_set_allow_overwrite(download, FALSE);
    g_object_unref(download);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  std::filesystem::remove(source);
  std::vector<std::string> saved;
  for (auto& e : std::filesystem::recursive_directory_iterator(
           temp_root, std::filesystem::directory_options::skip_permission_denied)) {
    if (e.path().filename().string().find("saved-by-page") != std::string::npos)
      saved.push_back(e.path().string());
  }
  EXPECT_TRUE(saved.empty()) << saved.front();
}

TEST(Window, AddFolderGoesThroughTheNativeChooser) {
  // Dismissed: the page does nothing.
  js("document.getElementById('add-folder').click(); return null;");
  GtkWidget* chooser = nullptr;
  ASSERT_TRUE(wait_for([&] { return (chooser = file_chooser()) != nullptr; }));
  on_main([&] { gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(held.count_seen("add_folder"), 0u);

  // Chosen: add_folder is invoked with the folder.
  js("document.getElementById('add-folder').click(); return null;");
  ASSERT_TRUE(wait_for([&] { return (chooser = file_chooser()) != nullptr; }));
  on_main([&] { gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(chooser), temp_root.c_str()); });
  // The chooser loads the parent folder in the background before the selection holds.
  ASSERT_TRUE(wait_for([&] {
    std::string selected;
    on_main([&] {
      if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))) {
        selected = name;
        g_free(name);
      }
    });
    return selected == temp_root;
  }));
  on_main([&] { gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT); });
  ASSERT_TRUE(wait_for([&] { return held.count_seen("add_folder") == 1; }));
  auto add = held.take("add_folder");
  ASSERT_TRUE(add);
  EXPECT_EQ(add->args.json, "{\"path\":\"" + temp_root + "\"}");
  EXPECT_EQ(status(), "\"Indexing…\"");
  add->resolver.reject("Folder not found: x");
  ASSERT_TRUE(wait_js("!document.getElementById('add-folder').disabled"));
}

TEST(Window, ExactModeSearchesAsTypedAndAStaleAnswerIsDropped) {
  reload_with({"/cases/alpha"}, false);
  const std::string type =
      "const input = document.getElementById('search-input');"
      " input.value = TEXT; input.dispatchEvent(new Event('input'));";
  auto typed = [&](const std::string& text) {
    std::string script = type;
    script.replace(script.find("TEXT"), 4, text);
    return script;
  };
  auto next_search = [&] {
    std::optional<InvokeCall> call;
    EXPECT_TRUE(wait_for([&] { return (call = held.take("search_documents")).has_value(); }));
    return call;
  };
  // In exact mode a query of spaces is searched as typed.
  js("const exact = document.getElementById('exact-search'); if (!exact.checked) exact.click();" +
     typed("'  '") + " return null;");
  auto first = next_search();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->args.json,
            R"({"query":"  ","folders":["/cases/alpha"],"limit":25,"exact":true})");

  // A newer search's hits stay when the older answer arrives last.
  js(typed("'deed'") + " return null;");
  auto second = next_search();
  ASSERT_TRUE(second);
  second->resolver.resolve_json(
      R"([{"file_name":"new.txt","file_path":"/cases/alpha/new.txt","parent_folder":"/cases/alpha","snippet":"<mark>deed</mark>"}])");
  ASSERT_TRUE(
      wait_js("document.querySelector('.result-title') && "
              "document.querySelector('.result-title').textContent === 'new.txt'"));
  first->resolver.resolve_json(
      R"([{"file_name":"old.txt","file_path":"/cases/alpha/old.txt","parent_folder":"/cases/alpha","snippet":"x"}])");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(js("return [...document.querySelectorAll('.result-title')].map((e) => e.textContent);"),
            R"(["new.txt"])");

  // Back to keyword mode; its search is not the next test's.
  js("document.getElementById('exact-search').click(); return null;");
  ASSERT_TRUE(next_search());
}

// WebKit drops the script context of its message replies after about ten seconds unused. Answers
// given later than that reach the page whole and with the same texts (a large payload with every
// kind of character JSON and scripts quote, an error, bytes that are not UTF-8), and the bridge
// then answers a burst of calls, each with its own answer.
TEST(Window, LateAnswersArriveWholeAndABurstAfterThemIsAnsweredCallByCall) {
  // One unit of the large payload as JSON text, and the same text as the page writes it.
  const std::string unit_json = "\u00e9 \\\"q\\\" \\\\ \u2028 <\\/script> \U0001d11e\\t\\u0000 ";
  const std::string unit_js = R"('\u00e9 "q" \\ \u2028 </script> \ud834\udd1e\t\u0000 ')";
  constexpr int kUnits = 40'000;  // about a megabyte
  js(R"(window.__late = {};
     for (const n of [1, 2, 3, 4]) folioscanShell.invoke("test_hold", {n}).then(
       (value) => { window.__late[n] = ["ok", value]; },
       (error) => { window.__late[n] = ["error", error]; });
     return null;)");
  ASSERT_TRUE(wait_for([&] { return held.count_held("test_hold") == 4; }));
  // A real wait for the context to expire: nothing may touch the page meanwhile.
  std::this_thread::sleep_for(std::chrono::seconds(15));
  std::vector<InvokeCall> calls;
  while (auto call = held.take("test_hold")) calls.push_back(*call);
  ASSERT_EQ(calls.size(), 4u);
  auto numbered = [&](int n) {
    return *std::find_if(calls.begin(), calls.end(), [&](const InvokeCall& c) {
      return c.args.json == "{\"n\":" + std::to_string(n) + "}";
    });
  };
  std::string large = "{\"n\":1,\"text\":\"";
  for (int i = 0; i < kUnits; ++i) large += unit_json;
  large += "\"}";
  numbered(1).resolver.resolve_json(std::move(large));
  numbered(2).resolver.reject("Folder not found: /cases/\u00e9t\u00e9 \"2\"");
  numbered(3).resolver.resolve_json(
      "{\"name\":\"a\xff"
      "b\xe2\x82\"}");
  // The fourth stays unanswered until the window has closed (see main).
  {
    std::lock_guard lock(held.mu);
    held.calls.push_back(numbered(4));
  }
  ASSERT_TRUE(wait_js("window.__late[1] && window.__late[2] && window.__late[3]"));
  EXPECT_EQ(js("const [how, value] = window.__late[1]; const text = " + unit_js + ".repeat(" +
               std::to_string(kUnits) + ");" +
               " return [how, value.n, value.text.length === text.length, value.text === text];"),
            R"(["ok",1,true,true])");
  EXPECT_EQ(js("return window.__late[2];"), R"(["error","Folder not found: /cases/été \"2\""])");
  // What is not UTF-8 becomes U+FFFD, one for each ill-formed sequence.
  EXPECT_EQ(js("return window.__late[3];"), R"(["ok",{"name":"a�b�"}])");
  // Nothing the page world can see settles a call.
  EXPECT_EQ(js("return Object.getOwnPropertyNames(window).filter((name) =>"
               " /settle|bridge/i.test(name));"),
            "[]");

  constexpr int kBurst = 300;
  js(R"(window.__burst = new Map();
     for (let n = 0; n < )" +
     std::to_string(kBurst) + R"(; n++) {
       const args = n % 7 === 0 ? {n, fail: true} : {n};
       folioscanShell.invoke("test_echo", args).then(
         (value) => window.__burst.set(n, ["ok", value]),
         (error) => window.__burst.set(n, ["error", error]));
     }
     return null;)");
  ASSERT_TRUE(wait_js("window.__burst.size === " + std::to_string(kBurst)));
  EXPECT_EQ(js(R"(const wrong = [];
     for (const [n, [how, value]] of window.__burst) {
       const right = n % 7 === 0
         ? how === "error" && value === `failed: {"n":${n},"fail":true}`
         : how === "ok" && JSON.stringify(value) === `{"echo":{"n":${n}}}`;
       if (!right) wrong.push([n, how, value]);
     }
     return wrong;)"),
            "[]");
}

// An answer meant for the page before a reload reaches nothing in the reloaded page, not even the
// call that the new page numbered as the old one had.
TEST(Window, AnAnswerForThePageBeforeAReloadSettlesNothing) {
  const std::string hold =
      "window.__held = undefined; folioscanShell.invoke('test_hold', {n: N}).then("
      "(value) => { window.__held = ['ok', value]; }, (error) => { window.__held = ['error', "
      "error]; }); return null;";
  auto hold_call = [&](int n) {
    std::string script = hold;
    script.replace(script.find('N'), 1, std::to_string(n));
    js(script);
    std::optional<InvokeCall> call;
    const std::string args = "{\"n\":" + std::to_string(n) + "}";
    EXPECT_TRUE(wait_for([&] { return (call = held.take("test_hold", args)).has_value(); }));
    return call;
  };
  // Both pages start alike, so without more the two held calls would carry the same number.
  reload_with({"/cases/alpha"}, false);
  auto before = hold_call(10);
  ASSERT_TRUE(before);
  reload_with({"/cases/alpha"}, false);
  auto after = hold_call(11);
  ASSERT_TRUE(after);
  before->resolver.resolve_json("\"for the page that was\"");
  // Answers are settled in the order given: once a later one arrived, the earlier one was seen.
  EXPECT_EQ(js("return await folioscanShell.invoke('test_echo', {n: 12});"),
            R"({"echo":{"n":12}})");
  EXPECT_EQ(js("return window.__held === undefined;"), "true");
  after->resolver.resolve_json("\"for this page\"");
  ASSERT_TRUE(wait_js("window.__held !== undefined"));
  EXPECT_EQ(js("return window.__held;"), R"(["ok","for this page"])");
}

TEST(Window, Screenshot) {
  reload_with({"/cases/alpha", "/cases/beta"}, false);
  js("const input = document.getElementById('search-input'); input.value = 'contract';"
     " input.dispatchEvent(new Event('input')); return null;");
  std::optional<InvokeCall> search;
  ASSERT_TRUE(wait_for([&] { return (search = held.take("search_documents")).has_value(); }));
  search->resolver.resolve_json(
      R"([{"file_name":"brief.txt","file_path":"/cases/alpha/brief.txt","parent_folder":"/cases/alpha","snippet":"… the <mark>contract</mark> was signed on the 3rd …"},)"
      R"({"file_name":"notes.md","file_path":"/cases/beta/notes.md","parent_folder":"/cases/beta","snippet":"breach of <mark>contract</mark> claim"}])");
  ASSERT_TRUE(wait_js("document.querySelectorAll('.result-card').length === 2"));
  const char* path = std::getenv("FOLIOSCAN_SCREENSHOT");
  const std::string png = path != nullptr ? path : temp_root + "/window.png";
  auto saved = window().save_snapshot(png);
  ASSERT_TRUE(saved) << saved.error();
  std::ifstream in(png, std::ios::binary);
  char magic[4] = {};
  in.read(magic, 4);
  EXPECT_EQ(std::string(magic + 1, 3), "PNG");
}

// A web process that ends is replaced: the page reloads and gets its state back through the
// commands. When it keeps ending, the window says so plainly. Runs last: the page is gone after.
TEST(Window, AnEndedWebProcessReloadsThePageThenGivesAPlainMessage) {
  reload_with({"/cases/alpha", "/cases/beta"}, false);
  const std::string locked =
      "return ['add-folder','reindex','search-input','exact-search','search-all']"
      ".map((id) => document.getElementById(id).disabled)"
      ".concat([...document.querySelectorAll('#folder-list input, #folder-list button')]"
      ".map((e) => e.disabled));";

  // The first end comes while an indexing action runs: the reloaded page keeps it running,
  // controls locked, until the run's summary arrives.
  const size_t reindexed = held.count_seen("reindex_folders");
  js("document.getElementById('reindex').click(); return null;");
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard lock(held.mu);
    return !held.calls.empty() && held.calls.back().command == "reindex_folders";
  }));
  auto running = held.take("reindex_folders");
  js("window.__beforeTheEnd = true; return null;");
  on_main([] { webkit_web_view_terminate_web_process(web_view()); });
  ASSERT_TRUE(
      wait_js("window.__beforeTheEnd === undefined && "
              "document.querySelectorAll('.folder-row').length === 2 && "
              "document.getElementById('index-status-text').textContent === 'Re-indexing…'"));
  EXPECT_EQ(js(locked), "[true,true,true,true,true,true,true,true,true]");
  EXPECT_EQ(held.count_seen("reindex_folders"), reindexed + 1) << "no second action was started";
  ASSERT_TRUE(window().app().emit(
      "index-complete",
      R"({"indexed":4,"removed":0,"skipped":0,"unchanged":1,"cancelled":false,"total":5,"folders":["/cases/alpha","/cases/beta"]})"));
  ASSERT_TRUE(wait_js("!document.getElementById('reindex').disabled"));
  EXPECT_EQ(status(), "\"Done — 4 indexed, 1 unchanged, 0 removed, 0 skipped (5 files scanned).\"");
  EXPECT_EQ(js(locked), "[false,false,false,false,false,false,false,false,false]");
  running->resolver.reject("answered to the page that is gone");

  for (int end = 2; end < shell::kMaxWebProcessEndsPerMinute; ++end) {
    js("window.__beforeTheEnd = true; return null;");
    on_main([] { webkit_web_view_terminate_web_process(web_view()); });
    ASSERT_TRUE(
        wait_js("window.__beforeTheEnd === undefined && "
                "document.querySelectorAll('.folder-row').length === 2"))
        << "end " << end;
    EXPECT_EQ(js("return await folioscanShell.invoke('list_folders');"),
              R"({"folders":["/cases/alpha","/cases/beta"],"needs_reindex":false})");
  }
  on_main([] { webkit_web_view_terminate_web_process(web_view()); });
  std::string shown;
  ASSERT_TRUE(wait_for([&] {
    on_main([&] {
      GtkWidget* content = window_content();
      if (content != nullptr && GTK_IS_LABEL(content))
        shown = gtk_label_get_text(GTK_LABEL(content));
    });
    return !shown.empty();
  }));
  EXPECT_EQ(shown, shell::kPageStoppedMessage);
}

}  // namespace
}  // namespace folioscan

int main(int argc, char** argv) {
  // The program itself, for the test that starts a second process.
  if (argc > 1 && std::string_view(argv[1]) == "--run-app") return folioscan::run();
  ::testing::InitGoogleTest(&argc, argv);
  auto xvfb = folioscan::testing::start_xvfb();
  if (!xvfb) {
    std::fprintf(stderr, "window_tests: %s\n", xvfb.error().c_str());
    return 1;
  }
  char temp_pattern[] = "/tmp/folioscan-window-XXXXXX";
  folioscan::temp_root = ::mkdtemp(temp_pattern);
  folioscan::testing::isolate_environment(folioscan::temp_root, xvfb->display());

  auto builder = folioscan::make_shell_builder();
  if (!builder) return 1;
  folioscan::invoke_key = builder->invoke_key();
  builder->invoke_handler(&folioscan::test_handler);
  auto config = folioscan::app_config();
  config.single_instance = false;
  const int status = folioscan::testing::run_in_window(*builder, std::move(config), "window_tests",
                                                       [] { return RUN_ALL_TESTS(); });
  // Calls still held when the window has gone are answered now: their answers find no window and
  // change nothing, and what they held is released (LeakSanitizer checks at exit).
  {
    std::lock_guard lock(folioscan::held.mu);
    for (auto& call : folioscan::held.calls) call.resolver.resolve_json("null");
    folioscan::held.calls.clear();
  }
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  std::error_code ignored;
  std::filesystem::remove_all(folioscan::temp_root, ignored);
  return status;
}
