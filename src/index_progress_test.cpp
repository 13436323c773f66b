/*
 * Checks the payload texts byte for byte, escaping and member order included, and that each of the
 * three events reaches a listener registered on a real app handle with its payload unchanged.
 */
#include "src/index_progress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/shell/test_main_loop.h"

namespace folioscan {
namespace {

TEST(IndexProgress, SummaryAndProgressJsonEscapeTextsAndKeepMemberOrder) {
  struct Case {
    std::string path;
    std::string written;  // the JSON string as written, quotes included
  };
  const Case cases[] = {
      {"/cases/plain.txt", R"("/cases/plain.txt")"},
      {"/a \"quoted\" b", R"("/a \"quoted\" b")"},
      {"C:\\docs\\x", R"("C:\\docs\\x")"},
      {"tab\there\nnl\x01\x1f\b\f\r", R"("tab\there\nnl\u0001\u001f\b\f\r")"},
      {"/Akten/Müller – Vergleich.pdf", "\"/Akten/Müller – Vergleich.pdf\""},
      {"/x/\xEF\xBF\xBD.txt", "\"/x/\xEF\xBF\xBD.txt\""},
  };
  for (const auto& c : cases) {
    IndexProgress progress{3, 1, 20, 60, c.path};
    EXPECT_EQ(
        index_progress_json(progress),
        R"({"indexed":3,"skipped":1,"unchanged":20,"total":60,"current_path":)" + c.written + "}");
    IndexSummary summary{3, 2, 1, 20, true, 60, {c.path, "/b"}};
    EXPECT_EQ(index_summary_json(summary),
              R"({"indexed":3,"removed":2,"skipped":1,"unchanged":20,"cancelled":true,"total":60,)"
              R"("folders":[)" +
                  c.written + R"(,"/b"]})");
  }
  EXPECT_EQ(index_summary_json(IndexSummary{}),
            R"({"indexed":0,"removed":0,"skipped":0,"unchanged":0,"cancelled":false,"total":0,)"
            R"("folders":[]})");
  IndexSummary big;
  big.indexed = UINT64_MAX;
  // The largest uint64 is written in full decimal, with no rounding such as a double would bring.
  EXPECT_NE(index_summary_json(big).find("\"indexed\":18446744073709551615,"), std::string::npos);
}

TEST(IndexProgress, EventsReachShellListenersWithTheirPayloads) {
  auto app = shell::AppHandle::create("com.folioscan.test");
  std::vector<std::string> seen;
  for (const char* event : {kWorkStartedEvent, kIndexProgressEvent, kIndexCompleteEvent}) {
    app.listen(event, [&seen, event](const std::string& payload) {
      seen.push_back(std::string(event) + " " + payload);
    });
  }
  ASSERT_TRUE(emit_work_started(app));
  ASSERT_TRUE(emit_index_progress(app, IndexProgress{1, 0, 0, 1, "/a.txt"}));
  ASSERT_TRUE(emit_index_complete(app, IndexSummary{1, 0, 0, 0, false, 1, {"/"}}));
  // Listeners are called from the main loop, so it is pumped until all three payloads have
  // arrived, and the handle is shut down before the asserts.
  shell::testing::pump_until([&] { return seen.size() == 3; });
  app.shutdown();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], "work-started true");
  EXPECT_EQ(
      seen[1],
      R"(index-progress {"indexed":1,"skipped":0,"unchanged":0,"total":1,"current_path":"/a.txt"})");
  EXPECT_EQ(
      seen[2],
      R"(index-complete {"indexed":1,"removed":0,"skipped":0,"unchanged":0,"cancelled":false,"total":1,"folders":["/"]})");
}

}  // namespace
}  // namespace folioscan
