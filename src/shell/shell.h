// The web-view shell: one GTK application window whose WebKit view shows the embedded page,
// served from memory through the "folioscan:" scheme, and the invoke bridge between that page
// and the application's invoke handler. The builder collects the configuration, the set-up hook,
// the invoke handler and the plugins; `run` builds the application and runs the event loop.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "src/shell/app_handle.h"
#include "src/shell/invoke.h"

namespace folioscan::shell {

// One file of the page, compiled into the program.
struct Asset {
  std::string_view path;  // "/index.html"
  std::string_view mime_type;
  std::string_view bytes;
};

struct WindowConfig {
  std::string label = "main";
  std::string title = "folioscan";
  std::string start_page = "index.html";
  double width = 900.0;
  double height = 720.0;
};

struct ShellConfig {
  std::string product_name = "folioscan";
  std::string version = "0.1.0";
  std::string identifier = "com.folioscan.app";
  std::string description;
  WindowConfig window;
  std::vector<Asset> assets;
  // One instance per user session: a second start presents the running window. Tests that run
  // side by side turn it off.
  bool single_instance = true;
};

// The scheme the page is served from, and its Content-Security-Policy.
inline constexpr std::string_view kPageScheme = "folioscan";
inline constexpr std::string_view kPageOrigin = "folioscan://app";
extern const char* const kContentSecurityPolicy;

// Thread-safe control of the running window, for the window tests. Every call but `app` and
// `quit` blocks until the main loop has done the work, so it must not be called there.
class WindowControl {
 public:
  virtual ~WindowControl() = default;
  virtual AppHandle app() const = 0;
  // Runs the body of an async function in the page and answers the JSON text of its result,
  // or the error's text.
  virtual tl::expected<std::string, std::string> run_script(std::string body) const = 0;
  // Writes a PNG snapshot of the visible page.
  virtual tl::expected<void, std::string> save_snapshot(std::filesystem::path png) const = 0;
  // Closes the window, which ends the event loop.
  virtual void quit() const = 0;
};

using SetupHook = std::function<tl::expected<void, std::string>(const AppHandle&)>;

class ShellBuilder {
 public:
  // Makes the invoke key and fills the bridge script with it; fails when the random source does.
  static tl::expected<ShellBuilder, std::string> create();

  ShellBuilder& add_dialog_plugin();
  ShellBuilder& add_opener_plugin();
  ShellBuilder& setup(SetupHook hook);
  ShellBuilder& invoke_handler(InvokeHandler handler);
  // Called on the main thread once the start page has first finished loading.
  ShellBuilder& on_page_loaded(std::function<void(const WindowControl&)> hook);

  const std::string& invoke_key() const { return invoke_key_; }
  // The bridge world's script (holds the key) and the page's interface script (holds none).
  const std::string& bridge_script() const { return bridge_script_; }
  const std::string& page_script() const { return page_script_; }

  // Builds the application (running the set-up hook once, on the main thread) and runs the event
  // loop until the window closes. The exit status, or the error text when building failed.
  tl::expected<int, std::string> run(ShellConfig config);

 private:
  ShellBuilder() = default;

  std::string invoke_key_;
  std::string bridge_script_;
  std::string page_script_;
  bool dialog_plugin_ = false;
  bool opener_plugin_ = false;
  SetupHook setup_;
  InvokeHandler invoke_handler_;
  std::function<void(const WindowControl&)> page_loaded_;
};

// The isolated script world that holds the invoke key and the native channel; page script
// cannot reach into it.
inline constexpr const char* kBridgeWorld = "folioscan-bridge";

// The start-up script of the bridge world for a key, and the page interface script of the page's
// own world (exposed for tests).
std::string make_bridge_script(std::string_view invoke_key);
std::string make_page_interface_script(bool with_opener_clicks);
// The script the shell runs in the bridge world to settle the call `call_id` with `answer` (the
// JSON text "[true,<value>]" or "[false,<error text>]"); a call the bridge does not know is left
// alone. Well-formed UTF-8 whatever the answer holds (ill-formed bytes become U+FFFD).
std::string make_bridge_settle_script(std::string_view call_id, std::string_view answer);

// After this many ends of the page's web process within a minute the window shows a plain
// message instead of reloading the page once more.
inline constexpr int kMaxWebProcessEndsPerMinute = 3;
inline constexpr const char* kPageStoppedMessage =
    "The folioscan window stopped working several times in a row. Close folioscan and start it "
    "again.";

}  // namespace folioscan::shell
