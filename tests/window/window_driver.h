// Steering the real window from a test program: the shell owns the main thread, the tests run on
// a driver thread and steer the page by script. Shared by every program that tests the window
// (the window and indexing window tests, the acceptance tests).
#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "src/shell/shell.h"
#include "tests/window/xvfb.h"

namespace folioscan::testing {

// The window the tests steer; set once the page has loaded.
const shell::WindowControl& window();

// How long the waits below poll when no time is given: minutes, since a wait only guards a hang
// (the machine may be loaded and the suites also run under the sanitizers).
void set_default_timeout_ms(int timeout_ms);
int default_timeout_ms();

// Runs an async function body in the page; its JSON result ("<error>" and a test failure when
// the script failed).
std::string js(const std::string& body);

// Polls a page expression until it is true (tolerates a page that is reloading).
bool wait_js(const std::string& expression, int timeout_ms = 0);

template <class Pred>
bool wait_for(Pred done, int timeout_ms = 0) {
  const int ms = timeout_ms > 0 ? timeout_ms : default_timeout_ms();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Runs `fn` on the main loop and waits for it.
void on_main(const std::function<void()>& fn);

// The visible native folder choosers, oldest first; the newest or null.
std::vector<GtkWidget*> file_choosers();
GtkWidget* file_chooser();

// Picks `folder` in the open chooser and accepts it, as the user does; false when no chooser
// opened or the selection did not hold in time.
bool choose_folder(const std::string& folder);

// A JSON string literal of `text`, as the page answers texts (JSON.stringify's escapes).
std::string json_text(const std::string& text);

// The page as the user sees and works it.

// The index status line's text (JSON).
std::string index_status();
// Waits until the status line's text starts with `prefix`.
bool wait_status_starts_with(const std::string& prefix);
// From now on the page keeps every text the status line shows, in order, in `window.__statuses`
// (even texts replaced within one frame).
void record_statuses();
// Waits until no folder action runs (Add is enabled again).
bool wait_idle();
// Ticks or unticks "Exact" as the user does.
void set_exact(bool on);
// Types into the query box as the user does; the page searches 250 ms after the last change.
void type_query(const std::string& text);
// The titles of the shown cards, in shown order (JSON).
std::string card_titles();
// Waits until the shown cards carry exactly these titles, in any order: `sorted_titles` is a JSON
// array sorted as JavaScript sorts (by UTF-16 code units).
bool cards_are(const std::string& sorted_titles);
// Waits until the results say that nothing matched.
bool no_cards();

// A private X server: the program FOLIOSCAN_XVFB names (set by the build), else /usr/bin/Xvfb.
tl::expected<Xvfb, std::string> start_xvfb();

// The process environment of a window test: the given display, every XDG folder under `root`,
// a home of its own (where a download would land if one were ever let through), no session bus
// (nothing to autolaunch, no portal, no accessibility bus) and software rendering. Call before
// GTK or GIO start: they read it once per process.
void isolate_environment(const std::filesystem::path& root, const std::string& display);

// Makes GIO open text files (and the given MIME types) with a handler that appends each path it
// is asked to open, plus a line feed, to the returned file. Call after `isolate_environment` and
// before GIO starts: the system folders stay after ours for GTK's schemas and the MIME database.
std::filesystem::path install_recording_opener(const std::filesystem::path& root,
                                               const std::vector<std::string>& mime_types = {
                                                   "text/plain"});

// Closes the application window as the user does (gtk_window_close, on the main loop) and waits
// until that ran. The event loop ends with it, and `window()` and everything reached through it
// are gone soon after: the tests must not use them any more (`run_in_window` then leaves the
// window alone).
void close_window_as_user();

// The whole of a test program whose tests steer the real window with the real dispatcher: a
// private Xvfb, a fresh temporary folder (removed at the end) with the isolated environment and
// the recording opener in it, and the tests (GoogleTest, initialised by the caller) on the driver
// thread; the file-creation mask is left as the caller set it, as the application's start does.
// `prepare` gets the folder's canonical path and the opener's file before GTK or GIO start. Returns
// the program's exit status.
int run_dispatcher_window_tests(
    const char* program, const std::string& temp_prefix,
    const std::function<void(const std::filesystem::path& root,
                             const std::filesystem::path& opened)>& prepare);

// Starts the window with `builder` and runs `tests` on a driver thread once the page has first
// loaded; the window closes when they end. Returns what `tests` returned, or 1 when the window
// could not run (the reason on standard error, after `program`).
int run_in_window(shell::ShellBuilder& builder, shell::ShellConfig config, const char* program,
                  const std::function<int()>& tests);

}  // namespace folioscan::testing
