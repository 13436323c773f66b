#include "src/shell/opener.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

namespace folioscan::shell {
namespace {

namespace fs = std::filesystem;

// The program's temporary folder: the XDG folders GIO reads, the recording handlers and the
// documents they are asked to open.
fs::path root;

fs::path records() { return root / "opened.txt"; }

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// GIO reads the XDG folders once per process, so they are set before any test runs: text files
// and https: addresses open with a handler that appends its file-creation mask and its argument
// as one line to `records()`.
class RecordingHandlers : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "folioscan-opener-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = fs::canonical(pattern);
    fs::create_directories(root / "data" / "applications");
    fs::create_directories(root / "config");
    fs::create_directories(root / "home");
    fs::create_directories(root / "docs");
    const fs::path recorder = root / "recorder.sh";
    write_file(recorder, "#!/bin/sh\nprintf '%s %s\\n' \"$(umask)\" \"$1\" >> '" +
                             records().string() + "'\n");
    ::chmod(recorder.c_str(), 0755);
    write_file(root / "data" / "applications" / "folioscan-file-recorder.desktop",
               "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + recorder.string() +
                   " %f\nMimeType=text/plain;\nNoDisplay=true\n");
    write_file(root / "data" / "applications" / "folioscan-web-recorder.desktop",
               "[Desktop Entry]\nType=Application\nName=Web recorder\nExec=" + recorder.string() +
                   " %u\nMimeType=x-scheme-handler/https;\nNoDisplay=true\n");
    write_file(root / "config" / "mimeapps.list",
               "[Default Applications]\ntext/plain=folioscan-file-recorder.desktop\n"
               "x-scheme-handler/https=folioscan-web-recorder.desktop\n");
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (root / "config").c_str(), 1);
    // The system folders stay after ours for the MIME database.
    setenv("XDG_DATA_DIRS", (root.string() + "/data:/usr/local/share:/usr/share").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
    setenv("HOME", (root / "home").c_str(), 1);
    // No session bus: nothing is activated or told about the launch behind the test's back.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/folioscan-test-bus", 1);
  }

  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

const auto* const kHandlers = ::testing::AddGlobalTestEnvironment(new RecordingHandlers);

// Waits (a hang guard of minutes, never a pace) until the handlers recorded `lines` lines.
std::string wait_for_records(size_t lines) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  std::string text;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(records(), std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    size_t complete = 0;
    for (char c : text) complete += c == '\n' ? 1 : 0;
    if (complete >= lines) return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return text;
}

// Puts the process's file-creation mask back when the test ends, however it ends.
struct MaskRestorer {
  explicit MaskRestorer(mode_t mask) : previous(::umask(mask)) {}
  ~MaskRestorer() { ::umask(previous); }
  mode_t previous;
};

std::string uri_of(const fs::path& path) {
  std::unique_ptr<GFile, decltype(&g_object_unref)> file(g_file_new_for_path(path.c_str()),
                                                         g_object_unref);
  std::unique_ptr<char, decltype(&g_free)> uri(g_file_get_uri(file.get()), g_free);
  return uri.get();
}

// The text GIO's own default-application launch fails with (it must fail: nothing may start).
std::string gio_launch_error(const std::string& uri) {
  GError* error = nullptr;
  EXPECT_FALSE(g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) << uri;
  std::string text = error != nullptr ? error->message : "";
  if (error != nullptr) g_error_free(error);
  return text;
}

// The application is started with this process's mask, whatever it is, so what the user saves
// from it is made with the user's mask; what cannot be opened fails with the text of GIO's own
// launch.
TEST(Opener, StartsTheApplicationWithTheProcessMask) {
  const fs::path doc = root / "docs" / "case notes.txt";
  write_file(doc, "The lease ends in May.\n");
  const fs::path missing = root / "docs" / "missing.txt";
  const std::string missing_error = gio_launch_error(uri_of(missing));
  ASSERT_FALSE(missing_error.empty());
  const Opener opener;
  const std::string url = "https://example.invalid/case?q=lease&n=1";

  std::string expected;
  size_t lines = 0;
  for (mode_t mask : {022, 027, 002}) {
    SCOPED_TRACE(mask);
    MaskRestorer process_mask(mask);
    char shown[8];
    std::snprintf(shown, sizeof shown, "%04o", static_cast<unsigned>(mask));
    auto opened = opener.open_path(doc.string());
    ASSERT_TRUE(opened) << opened.error();
    expected += std::string(shown) + " " + doc.string() + "\n";
    ASSERT_EQ(wait_for_records(++lines), expected);
    opened = opener.open_url(url);
    ASSERT_TRUE(opened) << opened.error();
    expected += std::string(shown) + " " + url + "\n";
    ASSERT_EQ(wait_for_records(++lines), expected);
    opened = opener.open_path(missing.string());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), missing_error);
  }
  EXPECT_EQ(wait_for_records(lines), expected) << "nothing else was started";
}

}  // namespace
}  // namespace folioscan::shell
