// The indexing run and the time budget of extraction: a file whose reading runs out of time is
// skipped like any unreadable file, says why on standard error, and is not read again until it
// changes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "src/folder_registry.h"
#include "src/index_model_test_support.h"
#include "src/indexing_run.h"

namespace folioscan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::describe;
using test_support::IndexingTest;

void write_budget_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST_F(IndexingTest, AFileOutOfTimeIsSkippedWithTheReasonAndNotReadAgain) {
  const fs::path docs = temp.path() / "docs";
  write_budget_file(docs / "notes.txt", "alpha notes");
  fs::copy_file(fs::path(__FILE__).parent_path().parent_path() / "tests" / "fixtures" / "extract" /
                    "letter.pdf",
                docs / "letter.pdf");
  ASSERT_TRUE(set_folders(*state, {docs.string()}));
  const std::string root = fs::canonical(docs).string();

  // No time at all: every file runs out of it before a byte is read.
  ::testing::internal::CaptureStderr();
  auto out_of_time = detail::run_indexing(app, &split_text_chunks, {}, 0ms);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(out_of_time) << out_of_time.error();
  EXPECT_EQ(out_of_time->indexed, 0u);
  EXPECT_EQ(out_of_time->skipped, 2u);
  EXPECT_FALSE(out_of_time->cancelled);
  for (const char* name : {"notes.txt", "letter.pdf"}) {
    SCOPED_TRACE(name);
    const std::string path = root + "/" + name;
    EXPECT_NE(err.find("[folioscan] skipped unreadable file " + path +
                       " (reading took longer than 0 ms)\n"),
              std::string::npos)
        << err;
    // Indexed without text, under its stamp, like any unreadable file.
    auto model = index_model();
    EXPECT_EQ(model[path].documents, 1u) << describe(model);
    EXPECT_TRUE(model[path].bodies.empty()) << describe(model);
    EXPECT_FALSE(model[path].stamp.empty());
  }

  // The next run, with all the time in the world, does not read them again.
  ::testing::internal::CaptureStderr();
  auto next = run_indexing(app);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->unchanged, 2u);
  EXPECT_EQ(next->indexed + next->skipped, 0u);

  // Until it changes.
  write_budget_file(docs / "notes.txt", "alpha notes, rewritten");
  auto changed = run_indexing(app);
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(changed->indexed, 1u);
  EXPECT_EQ(changed->unchanged, 1u);
  EXPECT_EQ(index_model()[root + "/notes.txt"].bodies,
            std::vector<std::string>{"alpha notes, rewritten"});
}

}  // namespace
}  // namespace folioscan
