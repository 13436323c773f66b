/*
 * Lets a test thread drive the live application window while the shell's loop owns the main
 * thread. run_in_window starts the shell. On the first page load it stores the window control in a
 * shared atomic and runs the tests on a driver thread. js, wait_js and the page helpers reach the
 * page through that control, and on_main hands GTK work to the main loop and blocks until it has
 * run. run_dispatcher_window_tests wraps all of this with a private X server, a fresh temporary
 * root and an isolated environment, which must be set before GTK or GIO start.
 */
#include "tests/window/window_driver.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>

#include "engine/common/json.h"
#include "src/app.h"
#include "src/commands.h"

namespace folioscan::testing {

namespace {

// Null until the first page load sets it, and null again once run_in_window returns; window()
// dereferences it without a check, so the helpers work only while the tests run.
std::atomic<const shell::WindowControl*> current_window{nullptr};
// Three minutes: a wait only stops a test that would never go on. On a loaded machine, and under
// the sanitizers, a page reload or a web process start takes many seconds.
std::atomic<int> timeout_ms_default{180'000};
// Set by close_window_as_user and read by the driver thread after the tests end; nothing resets
// it, so once set, run_in_window never calls quit.
std::atomic<bool> closed_by_test{false};

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace

const shell::WindowControl& window() { return *current_window.load(); }

void set_default_timeout_ms(int timeout_ms) { timeout_ms_default = timeout_ms; }
int default_timeout_ms() { return timeout_ms_default; }

// A failed script records a non-fatal failure naming the script and its error, then returns
// "<error>", so the calling test goes on.
std::string js(const std::string& body) {
  auto result = window().run_script(body);
  EXPECT_TRUE(result) << body << "\n" << (result ? "" : result.error());
  return result ? *result : "<error>";
}

// A timeout of zero or less means the default. The expression is wrapped in !!(…) so the answer is
// exactly "true" or "false". A failed run, such as one during a reload, counts as not yet true and
// is retried every 40 ms.
bool wait_js(const std::string& expression, int timeout_ms) {
  const int ms = timeout_ms > 0 ? timeout_ms : default_timeout_ms();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    auto result = window().run_script("return !!(" + expression + ");");
    if (result && *result == "true") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  return false;
}

void on_main(const std::function<void()>& fn) {
  std::promise<void> done;
  // fn and done are captured by reference; that holds only because the wait below keeps this frame
  // alive until the closure has run.
  window().app().run_on_main([&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

std::vector<GtkWidget*> file_choosers() {
  std::vector<GtkWidget*> found;
  // The toplevel list is read on the main loop, since GTK must not be touched from the driver
  // thread. g_list_free frees only the list, so the returned widgets are borrowed and go stale
  // once their dialog closes.
  on_main([&] {
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l != nullptr; l = l->next) {
      if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) {
        found.push_back(GTK_WIDGET(l->data));
      }
    }
    g_list_free(tops);
  });
  return found;
}

GtkWidget* file_chooser() {
  auto found = file_choosers();
  // The last visible chooser in toplevel order, or null when none is shown.
  return found.empty() ? nullptr : found.back();
}

bool choose_folder(const std::string& folder) {
  GtkWidget* chooser = nullptr;
  if (!wait_for([&] { return (chooser = file_chooser()) != nullptr; })) return false;
  on_main([&] { gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(chooser), folder.c_str()); });
  // The chooser loads the parent folder in the background before the selection holds.
  const bool held = wait_for([&] {
    std::string selected;
    on_main([&] {
      // The returned string is newly allocated or null. The comparison below is exact, so `folder`
      // must be spelled exactly as the chooser reports it.
      if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))) {
        selected = name;
        g_free(name);
      }
    });
    return selected == folder;
  });
  if (!held) return false;
  // Accepting only after the selection reads back makes the answer carry `folder` and not its
  // parent.
  on_main([&] { gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT); });
  return true;
}

std::string json_text(const std::string& text) { return vantrel::json_quote(text); }

void close_window_as_user() {
  // Set before the close runs, so the driver thread sees it even if the tests end right after.
  closed_by_test = true;
  on_main([] {
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l != nullptr; l = l->next) {
      if (GTK_IS_APPLICATION_WINDOW(l->data)) gtk_window_close(GTK_WINDOW(l->data));
    }
    g_list_free(tops);
  });
}

std::string index_status() {
  return js("return document.getElementById('index-status-text').textContent;");
}

bool wait_status_starts_with(const std::string& prefix) {
  return wait_js("document.getElementById('index-status-text').textContent.startsWith(" +
                 json_text(prefix) + ")");
}

// Setting textContent swaps the text node, so watching childList catches each new text, even ones
// replaced within one frame.
void record_statuses() {
  js("window.__statuses = [];"
     " new MutationObserver((records) => { for (const r of records) for (const n of r.addedNodes)"
     " window.__statuses.push(n.textContent); })"
     ".observe(document.getElementById('index-status-text'), {childList: true});"
     " return null;");
}

// The page disables Add folder while a folder action runs, so an enabled button means idle.
bool wait_idle() { return wait_js("!document.getElementById('add-folder').disabled"); }

void set_exact(bool on) {
  // Clicks only when the state differs, so the page's handlers run as for a user, and repeating a
  // call changes nothing.
  js("const exact = document.getElementById('exact-search'); if (exact.checked !== " +
     std::string(on ? "true" : "false") + ") exact.click(); return null;");
}

void type_query(const std::string& text) {
  js("const input = document.getElementById('search-input'); input.value = " + json_text(text) +
     "; input.dispatchEvent(new Event('input')); return null;");
}

std::string card_titles() {
  return js("return [...document.querySelectorAll('.result-title')].map((e) => e.textContent);");
}

// The page's sorted array is stringified without spaces, so `sorted_titles` must be compact JSON
// to compare equal.
bool cards_are(const std::string& sorted_titles) {
  return wait_js(
      "JSON.stringify([...document.querySelectorAll('.result-title')]"
      ".map((e) => e.textContent).sort()) === " +
      json_text(sorted_titles));
}

bool no_cards() {
  return wait_js(
      "document.querySelector('#results .empty-state') && "
      "document.querySelector('#results .empty-state').textContent === "
      "'No matching documents.'");
}

tl::expected<Xvfb, std::string> start_xvfb() {
  const char* program = std::getenv("FOLIOSCAN_XVFB");
  // An empty FOLIOSCAN_XVFB falls back to /usr/bin/Xvfb, the same as an unset one.
  return Xvfb::start(program != nullptr && program[0] != '\0' ? program : "/usr/bin/Xvfb");
}

void isolate_environment(const std::filesystem::path& root, const std::string& display) {
  setenv("DISPLAY", display.c_str(), 1);
  setenv("GDK_BACKEND", "x11", 1);
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
  std::filesystem::create_directories(root / "home");
  setenv("HOME", (root / "home").c_str(), 1);
  // The bus address names a socket path that does not exist, so no session bus can be reached.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/folioscan-test-bus", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("GSETTINGS_BACKEND", "memory", 1);
  setenv("GTK_A11Y", "none", 1);
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
}

std::filesystem::path install_recording_opener(const std::filesystem::path& root,
                                               const std::vector<std::string>& mime_types) {
  std::filesystem::create_directories(root / "data" / "applications");
  std::filesystem::create_directories(root / "config");
  const auto opened = root / "opened.txt";
  const auto recorder = root / "recorder.sh";
  // The script appends its first argument and a line feed to opened.txt. A MIME list of
  // {"text/plain","application/pdf"} gives MimeType=text/plain;application/pdf; plus two default
  // lines.
  write_file(recorder, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened.string() + "'\n");
  ::chmod(recorder.c_str(), 0755);
  std::string types;
  std::string defaults;
  for (const auto& type : mime_types) {
    types += type + ";";
    defaults += type + "=folioscan-recorder.desktop\n";
  }
  write_file(root / "data" / "applications" / "folioscan-recorder.desktop",
             "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + recorder.string() +
                 " %f\nMimeType=" + types + "\nNoDisplay=true\n");
  write_file(root / "config" / "mimeapps.list", "[Default Applications]\n" + defaults);
  // Our data folder comes first so its desktop entry wins over any system one.
  setenv("XDG_DATA_DIRS", (root.string() + "/data:/usr/local/share:/usr/share").c_str(), 1);
  setenv("XDG_CONFIG_DIRS", (root / "config").c_str(), 1);
  return opened;
}

int run_in_window(shell::ShellBuilder& builder, shell::ShellConfig config, const char* program,
                  const std::function<int()>& tests) {
  // Stays 1 when the page never loads, so a window that failed before the tests reports a failure.
  int failures = 1;
  std::thread driver;
  builder.on_page_loaded([&](const shell::WindowControl& control) {
    current_window = &control;
    driver = std::thread([&control, &failures, &tests] {
      // `failures` is read only after the join below.
      failures = tests();
      // A window the tests closed took its control with it.
      if (!closed_by_test) control.quit();
    });
  });
  auto status = builder.run(std::move(config));
  // Joined after builder.run returns, while the locals the callback captured by reference still
  // exist.
  if (driver.joinable()) driver.join();
  current_window = nullptr;
  if (!status) {
    std::fprintf(stderr, "%s: %s\n", program, status.error().c_str());
    return 1;
  }
  return failures;
}

int run_dispatcher_window_tests(
    const char* program, const std::string& temp_prefix,
    const std::function<void(const std::filesystem::path& root,
                             const std::filesystem::path& opened)>& prepare) {
  auto xvfb = start_xvfb();
  if (!xvfb) {
    std::fprintf(stderr, "%s: %s\n", program, xvfb.error().c_str());
    return 1;
  }
  std::string pattern = "/tmp/" + temp_prefix + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::fprintf(stderr, "%s: cannot make a temporary folder\n", program);
    return 1;
  }
  // canonical resolves any symlink in the /tmp path, so prepare and the tests see the path as the
  // file system reports it.
  const std::filesystem::path root = std::filesystem::canonical(pattern);
  isolate_environment(root, xvfb->display());
  // The application's start leaves the file-creation mask as it is: the tests run with the mask
  // they were started with, as the program runs with the user's.
  prepare(root, install_recording_opener(root));

  int status = 1;
  if (auto builder = make_shell_builder()) {
    builder->invoke_handler(&dispatch_command);
    auto config = app_config();
    config.single_instance = false;
    // RUN_ALL_TESTS returns 0 when every test passed, and that becomes the exit status.
    status = run_in_window(*builder, std::move(config), program, [] { return RUN_ALL_TESTS(); });
  }
  std::error_code ignored;
  // The error_code overload keeps a cleanup failure from throwing or changing the status.
  std::filesystem::remove_all(root, ignored);
  return status;
}

}  // namespace folioscan::testing
