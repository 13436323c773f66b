// The dispatcher under test: a registered AppState in a temporary folder, the real dispatcher,
// and a call helper that pumps the main loop until the command answers. GIO's desktop tables
// point at a sandbox with one recording handler, so opening a file records its path.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/index/index.h"
#include "src/app_state.h"
#include "src/commands.h"
#include "src/setup.h"
#include "src/shell/opener.h"
#include "src/shell/test_main_loop.h"
#include "src/test_temp_folder.h"

namespace folioscan::test_support {

using shell::testing::pump;
using shell::testing::pump_until;

// GIO reads the desktop's application tables once per process: point them at a folder of our
// own before anything uses them, with one recording handler as the default for text files.
struct DesktopSandbox {
  DesktopSandbox() {
    const auto root = temp.path();
    std::filesystem::create_directories(root / "data" / "applications");
    std::filesystem::create_directories(root / "config");
    record = root / "opened.txt";
    const auto recorder = root / "recorder.sh";
    std::ofstream(recorder) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << record.string() << "'\n";
    ::chmod(recorder.c_str(), 0755);
    std::ofstream(root / "data" / "applications" / "folioscan-recorder.desktop")
        << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << recorder.string()
        << " %f\nMimeType=text/plain;\nNoDisplay=true\n";
    std::ofstream(root / "config" / "mimeapps.list")
        << "[Default Applications]\ntext/plain=folioscan-recorder.desktop\n";
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("XDG_DATA_DIRS", (root / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (root / "config").c_str(), 1);
  }
  TestTempFolder temp;
  std::filesystem::path record;
};
inline DesktopSandbox& sandbox() {
  static DesktopSandbox instance;
  return instance;
}
[[maybe_unused]] inline const bool kSandboxReady = (sandbox(), true);

struct Answer {
  bool ok;
  std::string payload;
  friend bool operator==(const Answer&, const Answer&) = default;
};

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state = std::make_shared<AppState>(temp.path() / "indexed-folders.json", SearchEngine{},
                                       std::vector<std::string>{}, false);
    app.manage(state);
    app.manage(std::make_shared<shell::Opener>());
    app.listen("open-file-log", [this](const std::string& payload) { log.push_back(payload); });
  }
  void TearDown() override { app.shutdown(); }

  // Gives the state an open index, created the way set-up creates one; returns its folder.
  std::filesystem::path open_index() {
    const auto folder = temp.path() / "vantrel-index";
    std::filesystem::create_directories(folder);
    IndexSchema schema = build_index_schema();
    auto created = vantrel::create_index_in_dir(folder, schema.schema);
    if (!created) {
      ADD_FAILURE() << created.error().display();
      return folder;
    }
    install_index(std::make_shared<vantrel::Index>(std::move(*created)), schema.fields);
    return folder;
  }
  // Puts `index` (e.g. one over a fault-injecting directory) behind the state's index lock.
  void install_index(std::shared_ptr<vantrel::Index> index, IndexFields fields) {
    auto engine = state->engine.lock();
    (*engine)->fields = fields;
    auto guard = (*engine)->index->lock();
    **guard = std::move(index);
  }

  Answer call(const std::string& name, std::string json = "{}", bool bytes = false) {
    auto answer = std::make_shared<std::optional<Answer>>();
    shell::Resolver resolver([answer](bool ok, std::string payload) {
      *answer = Answer{ok, std::move(payload)};
    });
    shell::InvokeArgs args;
    args.json = std::move(json);
    args.is_bytes = bytes;
    if (bytes) args.bytes = {1, 2};
    shell::deliver_invoke(&dispatch_command, shell::InvokeCall{name, args, app, resolver});
    pump_until([&] { return answer->has_value(); });
    pump();  // events emitted during the call
    return answer->value_or(Answer{false, "<no answer>"});
  }

  TestTempFolder temp;
  shell::AppHandle app = shell::AppHandle::create("com.folioscan.test");
  std::shared_ptr<AppState> state;
  std::vector<std::string> log;
};

}  // namespace folioscan::test_support
