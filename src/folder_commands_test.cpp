#include "src/folder_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "src/folder_registry.h"
#include "src/index_model_test_support.h"

namespace folioscan {
namespace {

namespace fs = std::filesystem;
using test_support::Answer;
using test_support::IndexingTest;

TEST_F(IndexingTest, AddFolderRefusesWhatIsNoFolderWithoutChangingAnything) {
  const fs::path file = temp.path() / "file.txt";
  std::ofstream(file) << "a file";
  fs::create_directories(temp.path() / "dir");
  const std::string with_nul = (temp.path() / "dir").string() + std::string(1, '\0') + "x";
  struct Case {
    std::string path_json;  // the argument as the page sends it
    std::string answer;
  };
  const Case cases[] = {
      {vantrel::json_quote(file.string()), "Folder not found: " + file.string()},
      {R"("")", "Folder not found: "},
      {vantrel::json_quote((temp.path() / "missing").string()),
       "Folder not found: " + (temp.path() / "missing").string()},
      // The text before the NUL names a folder, the whole text names nothing.
      {vantrel::json_quote(with_nul), "Folder not found: " + with_nul},
  };
  for (const auto& c : cases) {
    Answer answer = run("add_folder", R"({"path":)" + c.path_json + "}");
    EXPECT_FALSE(answer.ok) << c.path_json;
    EXPECT_EQ(answer.payload, c.answer);
  }
  EXPECT_TRUE(take_events().empty()) << "no run started";
  EXPECT_FALSE(fs::exists(state->registry_path));
  EXPECT_TRUE(registered().empty());
}

TEST_F(IndexingTest, FolderCommandsAnswerArgumentAndLockErrors) {
  EXPECT_EQ(run("add_folder").payload,
            "invalid args `path` for command `add_folder`: command add_folder missing required "
            "key path");
  EXPECT_EQ(run("remove_folder", R"({"path":1})").payload,
            "invalid args `path` for command `remove_folder`: invalid type: integer `1`, expected "
            "a string");
  try {
    auto guard = state->folders.lock();
    throw std::runtime_error("failed");
  } catch (const std::runtime_error&) {
  }
  for (const char* name : {"add_folder", "remove_folder", "reindex_folders"}) {
    Answer answer = run(name, R"({"path":)" + vantrel::json_quote(temp.path().string()) + "}");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.payload, "poisoned lock: another task failed inside") << name;
  }
  EXPECT_FALSE(fs::exists(state->registry_path));
}

TEST_F(IndexingTest, RemoveFolderMatchesATextWithANulByEqualTextOnly) {
  const std::string odd = temp.path().string() + std::string(1, '\0') + "x";
  ASSERT_TRUE(set_folders(*state, {temp.path().string(), odd}));
  // Only the equal text goes, never the folder the text before the NUL names.
  Answer answer = run("remove_folder", R"({"path":)" + vantrel::json_quote(odd) + "}");
  ASSERT_TRUE(answer.ok) << answer.payload;
  EXPECT_EQ(registered(), (std::vector<std::string>{fs::canonical(temp.path()).string()}));
}

}  // namespace
}  // namespace folioscan
