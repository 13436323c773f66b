/*
 * Tests the search_documents command end to end through the dispatcher. Each fixture fills a real
 * index, either through SearchTestIndex commits or through an indexing run, and hands it to the
 * dispatcher's app state. It then sends JSON argument strings and checks the answered payload.
 * call waits for the answer, while start returns a slot that is filled later, which lets a test
 * overlap searches. answer_paths pulls file paths out of the answer's JSON text.
 */
#include "src/search_command.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>

#include "engine/common/json.h"
#include "src/dispatcher_test_fixture.h"
#include "src/indexing_run.h"
#include "src/search/engine/search_test_index.h"

namespace folioscan {
namespace {

using test_support::Answer;
using test_support::DispatcherTest;
using test_support::PieceDoc;
using test_support::pump;
using test_support::pump_until;
using test_support::SearchTestIndex;

class SearchCommandTest : public DispatcherTest {
 protected:
  // The index is installed after the base set-up so the state it goes into exists. The listener
  // counts work-started events, so a test can check that failing calls emitted none.
  void SetUp() override {
    DispatcherTest::SetUp();
    install_index(index.index(), index.fields());
    app.listen("work-started", [this](const std::string&) { ++work_started; });
  }

  // Only the query is quoted. folders and more are pasted in as raw JSON, so more must begin with
  // a comma, e.g. ",\"limit\":0" gives {"query":"lease","folders":["/cases"],"limit":0}.
  static std::string search_args(const std::string& query, const std::string& folders,
                                 const std::string& more = "") {
    return "{\"query\":" + vantrel::json_quote(query) + ",\"folders\":" + folders + more + "}";
  }
  // Starts a call without waiting for its answer.
  std::shared_ptr<std::optional<Answer>> start(const std::string& json) {
    // The slot is shared with the resolver's callback, which may run after start returns. An empty
    // optional means the call has not been answered yet.
    auto answer = std::make_shared<std::optional<Answer>>();
    shell::Resolver resolver([answer](bool ok, std::string payload) {
      *answer = Answer{ok, std::move(payload)};
    });
    shell::InvokeArgs args;
    args.json = json;
    shell::deliver_invoke(&dispatch_command,
                          shell::InvokeCall{"search_documents", args, app, resolver});
    return answer;
  }
  // The file paths of an answer's JSON array.
  static std::vector<std::string> answer_paths(const Answer& answer) {
    EXPECT_TRUE(answer.ok) << answer.payload;
    std::vector<std::string> out;
    auto parsed = vantrel::parse_json(answer.payload);
    if (!parsed || !parsed->is_array()) {
      ADD_FAILURE() << answer.payload;
      return out;
    }
    // Parsing only proves the payload is an array. The paths themselves come from this regex, so
    // each path keeps its JSON escapes, e.g. a \"q\".txt keeps its backslashes.
    std::regex path(R"re("file_path":"((?:[^"\\]|\\.)*)")re");
    for (std::sregex_iterator it(answer.payload.begin(), answer.payload.end(), path), end;
         it != end; ++it) {
      out.push_back((*it)[1]);
    }
    return out;
  }

  SearchTestIndex index;
  int work_started = 0;
};

// Makes count pieces of distinct files under the one root /cases, e.g. count 3 gives
// /cases/f0.txt, /cases/f1.txt and /cases/f2.txt, all with the same text.
std::vector<PieceDoc> numbered(int count, const std::string& text) {
  std::vector<PieceDoc> docs;
  for (int i = 0; i < count; ++i) {
    docs.push_back({"/cases/f" + std::to_string(i) + ".txt", text, {"/cases"}});
  }
  return docs;
}

// Keyword mode tolerates the typo, so all 30 files match, but the default caps the answer at 25.
// Null limit and null exact act as if absent. Exact mode finds no literal "contract", and the
// largest 64-bit limit lets all 30 through.
TEST_F(SearchCommandTest, DefaultsAreKeywordModeAndAtMost25Hits) {
  index.commit(numbered(30, "the contrat of sale"));  // a typo in the text
  Answer answer = call("search_documents", search_args("contract", R"(["/cases"])"));
  EXPECT_EQ(answer_paths(answer).size(), 25u);
  Answer nulls = call("search_documents",
                      search_args("contract", R"(["/cases"])", R"(,"limit":null,"exact":null)"));
  EXPECT_EQ(answer_paths(nulls).size(), 25u);
  Answer exact =
      call("search_documents", search_args("contract", R"(["/cases"])", R"(,"exact":true)"));
  EXPECT_EQ(exact.payload, "[]");
  Answer many = call("search_documents",
                     search_args("contract", R"(["/cases"])", R"(,"limit":18446744073709551615)"));
  EXPECT_EQ(answer_paths(many).size(), 30u);
}

// Each case answers ok with "[]". The cases are a zero limit, no folders, a query of only quotes
// and spaces, and a folder that no piece has as a root.
TEST_F(SearchCommandTest, EmptyAnswers) {
  index.commit(numbered(2, "lease"));
  const std::pair<std::string, std::string> cases[] = {
      {"lease", R"(["/cases"])" + std::string(R"(,"limit":0)")},
      {"lease", "[]"},
      {R"( "" " ")", R"(["/cases"])"},
      {"lease", R"(["/elsewhere"])"},
  };
  for (const auto& [query, folders] : cases) {
    Answer answer = call("search_documents", search_args(query, folders));
    EXPECT_TRUE(answer.ok) << query;
    EXPECT_EQ(answer.payload, "[]") << query << folders;
  }
}

// Unlike the blank query above, a query of punctuation alone is rejected with a message.
TEST_F(SearchCommandTest, PunctuationOnlyAsksForAKeyword) {
  index.commit(numbered(1, "lease"));
  Answer answer = call("search_documents", search_args("!!!", R"(["/cases"])"));
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.payload, "Enter a keyword to search.");
}

TEST_F(SearchCommandTest, ArgumentErrorsLeaveTheCounterAlone) {
  index.commit(numbered(1, "lease"));
  const std::string prefix = "invalid args `";
  // The arguments are read in the order query, folders, limit, exact, and the first failure is the
  // whole answer. 1e2 is reported as the float 100.0, not accepted as 100.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"folders":["/cases"]})",
       "invalid args `query` for command `search_documents`: command search_documents missing "
       "required key query"},
      {R"({"query":"lease"})",
       "invalid args `folders` for command `search_documents`: command search_documents missing "
       "required key folders"},
      {R"({"query":"lease","folders":["/cases"],"limit":-1})",
       "invalid args `limit` for command `search_documents`: invalid value: integer `-1`, "
       "expected usize"},
      {R"({"query":"lease","folders":["/cases"],"limit":2.5})",
       "invalid args `limit` for command `search_documents`: invalid type: floating point "
       "`2.5`, expected usize"},
      {R"({"query":"lease","folders":["/cases"],"limit":1e2})",
       "invalid args `limit` for command `search_documents`: invalid type: floating point "
       "`100.0`, expected usize"},
      {R"({"query":"lease","folders":["/cases"],"exact":"true"})",
       "invalid args `exact` for command `search_documents`: invalid type: string \"true\", "
       "expected a boolean"},
      // The first failure in reading order is the answer.
      {R"({"query":1,"folders":"x","limit":-1,"exact":"true"})",
       "invalid args `query` for command `search_documents`: invalid type: integer `1`, "
       "expected a string"},
      {R"({"query":"lease","folders":["/cases"],"limit":-1,"exact":"true"})",
       "invalid args `limit` for command `search_documents`: invalid value: integer `-1`, "
       "expected usize"},
  };
  for (const auto& [json, error] : cases) {
    Answer answer = call("search_documents", json);
    EXPECT_FALSE(answer.ok) << json;
    EXPECT_EQ(answer.payload, error) << json;
  }
  // The counter is only bumped after every argument has read, so rejected calls leave it at 0 and
  // start no work. The one valid search then moves it to 1.
  EXPECT_EQ(state->search_generation->load(), 0u);
  EXPECT_EQ(work_started, 0);
  EXPECT_EQ(answer_paths(call("search_documents", search_args("lease", R"(["/cases"])"))).size(),
            1u);
  EXPECT_EQ(state->search_generation->load(), 1u);
}

TEST_F(SearchCommandTest, ANewerSearchOrACancelMakesTheRunningOneAnswerNothing) {
  index.commit(numbered(3, "lease"));
  // The counter keeps rising across both rounds. Each round only relies on the first search's
  // start value being passed by the time it runs.
  for (bool by_cancel : {false, true}) {
    std::shared_ptr<std::optional<Answer>> first, second;
    {
      // While the engine lock is held, the first search waits for it (or has not started).
      auto engine = state->engine.lock();
      first = start(search_args("lease", R"(["/cases"])"));
      if (by_cancel) {
        EXPECT_TRUE(call("cancel_work").ok);
      } else {
        second = start(search_args("lease", R"(["/cases"])"));
      }
    }
    // pump_until processes events until the first answer, and the second when there is one, has
    // arrived.
    ASSERT_TRUE(pump_until([&] { return first->has_value() && (!second || second->has_value()); }));
    EXPECT_EQ((*first)->payload, "[]");
    EXPECT_TRUE((*first)->ok);
    if (second) {
      // The newer search holds the latest counter value, so it is not stale and finds all three
      // files.
      EXPECT_EQ(answer_paths(**second).size(), 3u);
    }
  }
}

TEST_F(SearchCommandTest, HitsAsJson) {
  // The three pieces of one file answer as a single hit, with the snippet of one piece. The
  // relative path a.txt has an empty parent folder.
  index.commit({{"/docs/case/a \"q\".txt", "deposit held \"in trust\"", {"/docs/case"}},
                {"/docs/case/a \"q\".txt", "the deposit, again", {"/docs/case"}},
                {"/docs/case/a \"q\".txt", "deposit", {"/docs/case"}},
                {"/a.txt", "deposit", {"/"}},
                {"a.txt", "deposit", {"/docs/case"}}});
  Answer answer = call("search_documents", search_args("deposit", R"(["/docs/case","/"])"));
  ASSERT_TRUE(answer.ok) << answer.payload;
  // The folder "/" is rarer, so its root term scores higher; equal scores keep index order.
  EXPECT_EQ(answer.payload,
            R"([{"file_name":"a.txt","file_path":"/a.txt","parent_folder":"/",)"
            R"("snippet":"<mark>deposit</mark>"},)"
            R"({"file_name":"a \"q\".txt","file_path":"/docs/case/a \"q\".txt",)"
            R"("parent_folder":"/docs/case","snippet":"<mark>deposit</mark> held &quot;in )"
            R"(trust"},)"
            R"({"file_name":"a.txt","file_path":"a.txt","parent_folder":"",)"
            R"("snippet":"<mark>deposit</mark>"}])");

  // An exact phrase may contain a quote character; the mark spans the whole phrase in the snippet.
  Answer exact = call("search_documents",
                      search_args("held \"in", R"(["/docs/case"])", R"(,"exact":true,"limit":5)"));
  EXPECT_EQ(exact.payload,
            R"([{"file_name":"a \"q\".txt","file_path":"/docs/case/a \"q\".txt",)"
            R"("parent_folder":"/docs/case","snippet":"deposit <mark>held \"in</mark> trust\""}])");
}

TEST_F(SearchCommandTest, RealFolderIndexedByTheRun) {
  const auto docs = std::filesystem::canonical(temp.path()) / "docs";
  std::filesystem::create_directories(docs / "case");
  std::ofstream(docs / "case" / "lease.txt") << "The tenant paid a deposit.\r\nSigned: Müller";
  std::ofstream(docs / "notes.md") << "# Notes\nNo deposit was returned. \"Quoted\" <b>x</b>";
  std::ofstream(docs / "other.txt") << "nothing here";
  // Over 2 MiB: three pieces, each holding the word.
  std::string big;
  // The word fills each 100,000-character block whose index is 3 mod 7: blocks 3, 10 and 17, i.e.
  // from 300,000, 1,000,000 and 1,700,000. That puts one in each of three pieces over the
  // 2,200,000 characters.
  while (big.size() < 2'200'000) {
    big += (big.size() / 100'000) % 7 == 3 ? "deposit " : "lorem ipsum dolor sit amet ";
  }
  std::ofstream(docs / "big.txt") << big;
  **state->folders.lock() = {docs.string()};
  auto summary = run_indexing(app);
  ASSERT_TRUE(summary) << summary.error();
  ASSERT_EQ(summary->indexed, 4u);

  const std::string folders = "[" + vantrel::json_quote(docs.string()) + "]";
  const std::string lease = (docs / "case" / "lease.txt").string();
  const std::string notes = (docs / "notes.md").string();
  const std::string big_path = (docs / "big.txt").string();
  // The whole word, a transposed spelling and an uppercase prefix all find the same three files.
  // big.txt answers once despite its three pieces.
  for (const std::string typed : {"deposit", "depsoit", "DEPOS"}) {
    auto found = answer_paths(call("search_documents", search_args(typed, folders)));
    EXPECT_EQ(std::set<std::string>(found.begin(), found.end()),
              (std::set<std::string>{lease, notes, big_path}))
        << typed;
    EXPECT_EQ(found.size(), 3u) << "one hit per file";
  }
  // Only notes.md holds a quote character. Its snippet shows the file's quotes and tags escaped as
  // HTML entities.
  Answer quoted = call("search_documents", search_args(R"(deposit \")", folders));
  EXPECT_EQ(answer_paths(quoted), std::vector<std::string>{notes});
  EXPECT_NE(quoted.payload.find("&quot;Quoted&quot; &lt;b&gt;x&lt;/b"), std::string::npos)
      << quoted.payload;

  // The typed newline matches the file's CRLF, and the snippet shows the line break as a space.
  Answer exact =
      call("search_documents", search_args("deposit.\nSigned", folders, R"(,"exact":true)"));
  EXPECT_EQ(exact.payload,
            "[{\"file_name\":\"lease.txt\",\"file_path\":" + vantrel::json_quote(lease) +
                ",\"parent_folder\":" + vantrel::json_quote((docs / "case").string()) +
                ",\"snippet\":\"The tenant paid a <mark>deposit. Signed</mark>: "
                "Müller\"}]");
  // Only the ticked folder.
  const std::string sub = "[" + vantrel::json_quote((docs / "case").string()) + "]";
  // The run registered only docs as a root, so its subfolder matches no piece's roots.
  EXPECT_EQ(answer_paths(call("search_documents", search_args("deposit", sub))).size(), 0u)
      << "the run registers the top folder only";
}

// The base fixture installs no index here. The first job fails as a numbered task panic, and
// afterwards a lock stays poisoned, so the next search fails with that fixed message.
TEST_F(DispatcherTest, SearchWithoutAnIndexFailsAsAJobAndPoisonsTheLocks) {
  // Set-up always opens the index; a job that finds none stops as a broken invariant.
  Answer answer = call("search_documents", R"({"query":"lease","folders":["/x"]})");
  EXPECT_FALSE(answer.ok);
  EXPECT_TRUE(std::regex_match(answer.payload, std::regex(R"(task \d+ panicked with message .+)")))
      << answer.payload;
  Answer after = call("search_documents", R"({"query":"lease","folders":["/x"]})");
  EXPECT_EQ(after.payload, "poisoned lock: another task failed inside");
}

TEST(SearchCommand, OtherNamesAreNotItsOwn) {
  auto app = shell::AppHandle::create("com.folioscan.test");
  shell::Resolver resolver([](bool, std::string) {});
  // Names are compared exactly, so a different case or a shorter name is not handled and the
  // resolver is never used.
  for (const char* name : {"search", "Search_documents", "list_folders"}) {
    shell::InvokeCall call{name, {}, app, resolver};
    EXPECT_FALSE(dispatch_search_command(call)) << name;
  }
  app.shutdown();
}

}  // namespace
}  // namespace folioscan
