/*
 * Tests for the folder registry: the exact written form, whole-file saves with private modes,
 * keeping an unreadable registry beside it before it is overwritten, strict parsing, and the
 * start-up read that converts the legacy single-folder file. Each test works in its own
 * TestTempFolder and checks results through the bytes on disk, so an expected file is always
 * registry_json of the expected list. The AppState tests check that set_folders saves before it
 * touches memory, both when the save fails and when the folder list's lock is poisoned.
 */
#include "src/folder_registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "src/test_temp_folder.h"

namespace folioscan {
namespace {

// Reads the whole file as raw bytes and gives nullopt when it cannot be opened, so comparing with
// an optional expectation also checks that a file is absent.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes raw bytes without creating parent folders, so a test can plant damaged or non-UTF-8
// content exactly as given.
void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(FolderRegistry, WrittenForm) {
  EXPECT_EQ(registry_json({}), "[]");
  EXPECT_EQ(registry_json({"/a"}), "[\n  \"/a\"\n]");
  EXPECT_EQ(registry_json({"/a", "/b"}), "[\n  \"/a\",\n  \"/b\"\n]");
  // Quotes and backslashes are escaped, the tab becomes \t, and the non-ASCII bytes pass through
  // unchanged.
  EXPECT_EQ(registry_json({"q\"b\\t\té/"}), "[\n  \"q\\\"b\\\\t\\té/\"\n]");
  EXPECT_EQ(registry_json({"\x01\x1f\b\f\r\n\x7f"}), "[\n  \"\\u0001\\u001f\\b\\f\\r\\n\x7f\"\n]");
}

TEST(FolderRegistry, SaveRoundTripsAndReplacesTheWholeFile) {
  TestTempFolder temp;
  // Two folder levels are missing here, so the save has to create both.
  const auto path = temp.path() / "data" / "sub" / "indexed-folders.json";
  const std::vector<std::string> folders = {"/x \"y\"", "C:\\dir", "tab\there", "Akten/Müller"};
  ASSERT_TRUE(save_folder_registry(path, folders));
  EXPECT_EQ(read_file(path), registry_json(folders));
  EXPECT_EQ(parse_registry_json(*read_file(path)).value(), folders);
  // Created folders are private to the user.
  struct stat st {};
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ASSERT_TRUE(save_folder_registry(path, {}));
  EXPECT_EQ(read_file(path), "[]");
  // No temporary file is left beside it.
  size_t entries = 0;
  // Counting every entry shows that the rename left no temporary file behind: the single entry is
  // the registry itself.
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(path.parent_path()))
    ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(FolderRegistry, SaveFailureReportsTheSystemTextAndKeepsTheOldFile) {
  TestTempFolder temp;
  const auto path = temp.path() / "indexed-folders.json";
  ASSERT_TRUE(save_folder_registry(path, {"/old"}));
  // A folder where the registry should be renamed to makes the rename fail.
  const auto blocked = temp.path() / "blocked";
  // A non-empty directory stands at the target path, so renaming the temporary file over it fails
  // after the bytes were written.
  std::filesystem::create_directories(blocked / "indexed-folders.json" / "x");
  auto failed = save_folder_registry(blocked / "indexed-folders.json", {"/new"});
  ASSERT_FALSE(failed);
  // The OS's text is recognised by its "(os error" marker.
  EXPECT_NE(failed.error().find("(os error"), std::string::npos) << failed.error();
  // The registry saved earlier at another path keeps its bytes after the failed save.
  EXPECT_EQ(read_file(path), registry_json({"/old"}));
}

TEST(FolderRegistry, SavedFileIsPrivateWhateverTheMask) {
  TestTempFolder temp;
  const auto path = temp.path() / "indexed-folders.json";
  // A mask of 022 alone would give 0644, so the 0600 result shows that the save sets the mode
  // itself; the old mask is restored before any assertion can return early.
  const mode_t old_mask = ::umask(022);
  auto saved = save_folder_registry(path, {"/a"});
  ::umask(old_mask);
  ASSERT_TRUE(saved);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A registry that cannot be read is read as empty; the first save over it keeps its bytes
// beside it (never over an earlier copy), and saves over a readable registry keep nothing.
TEST(FolderRegistry, UnreadableRegistryIsKeptBeforeTheFirstSaveOverIt) {
  TestTempFolder temp;
  const auto path = temp.path() / "indexed-folders.json";
  const auto legacy = temp.path() / "indexed-root.txt";
  const std::string damaged = "[\n  \"/cases/alpha\",\n  \"/cases/be";  // cut short by a crash
  write_file(path, damaged);
  // The cut-short text reads as an empty list, not as an error, because no legacy file exists.
  EXPECT_TRUE(read_folder_registry(path, legacy).value().empty());

  ASSERT_TRUE(save_folder_registry(path, {"/cases/new"}));
  EXPECT_EQ(read_file(path), registry_json({"/cases/new"}));
  // The first save moves the damaged bytes aside under the plain .unreadable name.
  EXPECT_EQ(read_file(temp.path() / "indexed-folders.json.unreadable"), damaged);

  ASSERT_TRUE(save_folder_registry(path, {"/cases/newer"}));
  // The registry was readable this time, so this save keeps no copy and no numbered name appears.
  EXPECT_FALSE(std::filesystem::exists(temp.path() / "indexed-folders.json.unreadable-2"));

  // Damaged again later (not UTF-8 this time): a second copy, the first one untouched.
  write_file(path, "[\"\xff\"]");
  ASSERT_TRUE(save_folder_registry(path, {}));
  EXPECT_EQ(read_file(temp.path() / "indexed-folders.json.unreadable"), damaged);
  // The plain name is taken, so the second copy gets the -2 suffix while the first copy keeps its
  // bytes.
  EXPECT_EQ(read_file(temp.path() / "indexed-folders.json.unreadable-2"), "[\"\xff\"]");
  EXPECT_EQ(read_file(path), "[]");
}

TEST(FolderRegistry, StartUpConversionKeepsAnUnreadableRegistry) {
  TestTempFolder temp;
  const auto path = temp.path() / "indexed-folders.json";
  const auto legacy = temp.path() / "indexed-root.txt";
  // The trailing comma makes the registry invalid, so the legacy text is used; the conversion then
  // saves over the registry, which first moves its bytes aside.
  write_file(path, "[\"/a\",]");
  write_file(legacy, "/cases/old\n");
  EXPECT_EQ(read_folder_registry(path, legacy).value(), std::vector<std::string>{"/cases/old"});
  EXPECT_EQ(read_file(path), registry_json({"/cases/old"}));
  EXPECT_EQ(read_file(temp.path() / "indexed-folders.json.unreadable"), "[\"/a\",]");
}

TEST(FolderRegistry, ParseAcceptsOnlyArraysOfStrings) {
  struct Case {
    std::string text;
    std::optional<std::vector<std::string>> list;
  };
  const Case cases[] = {
      {"[]", std::vector<std::string>{}},
      {" \t\r\n[ \"a\" ,\n\"b\\u00e9\\\"\" ] \n", std::vector<std::string>{"a", "bé\""}},
      {"[\"a\",]", std::nullopt},
      {"[\"a\", 1]", std::nullopt},
      {"{\"a\":1}", std::nullopt},
      {"\"a\"", std::nullopt},
      {"[\"a\"] x", std::nullopt},
      {"[\"\xff\"]", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_registry_json(c.text);
    if (c.list) {
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
      EXPECT_EQ(*parsed, *c.list) << c.text;
    } else {
      EXPECT_FALSE(parsed) << c.text;
    }
  }
}

TEST(FolderRegistry, ReadingAtStartUpConvertsTheLegacyFile) {
  struct Case {
    const char* name;
    std::optional<std::string> registry;  // bytes of indexed-folders.json, none when absent
    std::optional<std::string> legacy;    // bytes of indexed-root.txt, none when absent
    std::vector<std::string> list;
    std::optional<std::string> registry_after;
    bool legacy_after;
  };
  // A valid registry, even an empty one, wins over the legacy text, yet the legacy file is still
  // removed and the registry rewritten in the indented form; only a legacy file that is not UTF-8
  // stays, and then no registry is created.
  const Case cases[] = {
      {"neither file", std::nullopt, std::nullopt, {}, std::nullopt, false},
      {"registry only", "[\"/a\"]", std::nullopt, {"/a"}, "[\"/a\"]", false},
      {"empty registry, legacy ignored but converted", "[]", "/legacy\n", {}, "[]", false},
      {"legacy with line break",
       std::nullopt,
       "/cases/smith\n",
       {"/cases/smith"},
       "[\n  \"/cases/smith\"\n]",
       false},
      {"legacy with unicode space",
       std::nullopt,
       "\xe2\x80\x83 /a b \t\n",
       {"/a b"},
       "[\n  \"/a b\"\n]",
       false},
      {"blank legacy", std::nullopt, "  \n\n", {}, "[]", false},
      {"valid registry wins over legacy", "[\"/r\"]", "/legacy", {"/r"}, "[\n  \"/r\"\n]", false},
      {"invalid registry falls back to legacy",
       "[\"/r\",]",
       "/legacy",
       {"/legacy"},
       "[\n  \"/legacy\"\n]",
       false},
      {"invalid registry without legacy is left alone", "[1]", std::nullopt, {}, "[1]", false},
      {"legacy that is not UTF-8 is kept", std::nullopt, "/bad\xff", {}, std::nullopt, true},
  };
  for (const auto& c : cases) {
    // A fresh folder for each case keeps the files of one case out of the next.
    TestTempFolder temp;
    const auto registry = temp.path() / "indexed-folders.json";
    const auto legacy = temp.path() / "indexed-root.txt";
    if (c.registry) write_file(registry, *c.registry);
    if (c.legacy) write_file(legacy, *c.legacy);
    auto list = read_folder_registry(registry, legacy);
    ASSERT_TRUE(list) << c.name << ": " << list.error();
    EXPECT_EQ(*list, c.list) << c.name;
    EXPECT_EQ(read_file(registry), c.registry_after) << c.name;
    EXPECT_EQ(std::filesystem::exists(legacy), c.legacy_after) << c.name;
  }
}

TEST(FolderRegistry, SetFoldersWritesTheFileBeforeMemory) {
  TestTempFolder temp;
  AppState state(temp.path() / "indexed-folders.json", SearchEngine{}, {"/old"}, false);
  ASSERT_TRUE(set_folders(state, {"/a", "/b"}));
  EXPECT_EQ(clone_registered_folders(state).value(), (std::vector<std::string>{"/a", "/b"}));
  // The file holds the same list as memory after a successful call.
  EXPECT_EQ(read_file(state.registry_path), registry_json({"/a", "/b"}));

  // A failed save leaves the list in memory as it was.
  AppState blocked(temp.path() / "file" / "indexed-folders.json", SearchEngine{}, {"/old"}, false);
  write_file(temp.path() / "file", "not a folder");
  auto failed = set_folders(blocked, {"/new"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(clone_registered_folders(blocked).value(), (std::vector<std::string>{"/old"}));
}

TEST(FolderRegistry, PoisonedFolderListIsReported) {
  TestTempFolder temp;
  AppState state(temp.path() / "indexed-folders.json", SearchEngine{}, {"/old"}, false);
  try {
    auto guard = state.folders.lock();
    // Throwing while the guard is held poisons the lock; the guard is released as the stack
    // unwinds.
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  auto copy = clone_registered_folders(state);
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error(), "poisoned lock: another task failed inside");
  // set_folders still saves first, so the file is written even though updating the list then
  // reports the poisoned lock.
  auto set = set_folders(state, {"/new"});
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), "poisoned lock: another task failed inside");
  // The file already holds the new list.
  EXPECT_EQ(read_file(state.registry_path), registry_json({"/new"}));
}

}  // namespace
}  // namespace folioscan
