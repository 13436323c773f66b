/*
 * Tests the command dispatcher through the shell's real invoke path, using the DispatcherTest
 * fixture. In that fixture, call delivers one invoke, pumps the main loop until the resolver
 * answers, then pumps once more so that "open-file-log" events reach the fixture's log. The tests
 * check exact error texts, the list_folders JSON and its lock failure, the cancel_work counters,
 * cancellation at shutdown, and the answer when no state is registered. They also check
 * open_file's three log lines and the sandboxed opener, and quote_path_for_log's escaping.
 */
#include "src/commands.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "src/command_args.h"
#include "src/folder_registry.h"
#include "src/shell/opener.h"
#include "src/shell/test_main_loop.h"
#include "src/dispatcher_test_fixture.h"
#include "src/test_temp_folder.h"

namespace folioscan {
namespace {

using test_support::Answer;
using test_support::DispatcherTest;
using test_support::pump;
using test_support::pump_until;
using test_support::sandbox;

// Names match exactly, so a wrong case, a trailing space, a missing underscore and an empty name
// all give "Command <name> not found". Argument errors name the key that failed, even when another
// key broke the JSON.
TEST_F(DispatcherTest, NamesAndArgumentErrorsAnswerTheirExactTexts) {
  struct Case {
    std::string name, args;
    bool bytes;
    std::string error;
  };
  // A true bytes flag makes the fixture send the payload {1, 2} as bytes instead of the JSON text.
  const Case cases[] = {
      {"List_folders", "{}", false, "Command List_folders not found"},
      {"list_folders ", "{}", false, "Command list_folders  not found"},
      {"listfolders", "{}", false, "Command listfolders not found"},
      {"", "{}", false, "Command  not found"},
      {"open_file", "{}", false,
       "invalid args `path` for command `open_file`: command open_file missing required key path"},
      {"open_file", "null", false,
       "invalid args `path` for command `open_file`: command open_file missing required key path"},
      {"open_file", "[\"/x\"]", false,
       "invalid args `path` for command `open_file`: command open_file missing required key path"},
      {"open_file", "{\"path\":5}", false,
       "invalid args `path` for command `open_file`: invalid type: integer `5`, expected a string"},
      {"open_file", "{\"path\":null}", false,
       "invalid args `path` for command `open_file`: invalid type: null, expected a string"},
      {"open_file", "", true,
       "invalid args `path` for command `open_file`: command open_file expected a value for key "
       "path but the IPC call used a bytes payload"},
      // What the page's JSON.stringify writes for a text holding a lone surrogate: the reader
      // refuses the whole arguments, and the answer names the key whose value broke them.
      {"open_file", R"({"path":"/cases/\ud800x"})", false,
       "invalid args `path` for command `open_file`: command open_file has an invalid value for "
       "key path: unexpected end of hex escape at line 1 column 22"},
      {"open_file", R"({"other":1,"path":"/x\udc00"})", false,
       "invalid args `path` for command `open_file`: command open_file has an invalid value for "
       "key path: lone leading surrogate in hex escape at line 1 column 27"},
      {"open_file", R"({"path":"/x","extra":"\ud800"})", false,
       "invalid args `extra` for command `open_file`: command open_file has an invalid value for "
       "key extra: unexpected end of hex escape at line 1 column 28"},
      {"add_folder", "{\"path\":\"/x/no-such-folder\"}", false,
       "Folder not found: /x/no-such-folder"},
      {"search_documents", "{}", false,
       "invalid args `query` for command `search_documents`: command search_documents missing "
       "required key query"},
  };
  for (const auto& c : cases) {
    Answer answer = call(c.name, c.args, c.bytes);
    EXPECT_FALSE(answer.ok) << c.name;
    EXPECT_EQ(answer.payload, c.error) << c.name << " " << c.args;
  }
  EXPECT_TRUE(log.empty()) << "argument errors emit no open-file-log line";
}

// Builds CommandArgs straight over a JSON payload, with no dispatcher or main loop. An absent
// limit and a null limit both read as nullopt, and 0 is accepted. Both -1 and 2.5 are refused with
// texts that name the key and the command.
TEST(CommandArgs, OptionalAndListArguments) {
  auto args = [](std::string json) {
    shell::InvokeArgs a;
    a.json = std::move(json);
    return CommandArgs("search_documents", a);
  };
  EXPECT_EQ(args("{}").optional_count("limit").value(), std::nullopt);
  EXPECT_EQ(args("{\"limit\":null}").optional_count("limit").value(), std::nullopt);
  EXPECT_EQ(args("{\"limit\":0}").optional_count("limit").value(), 0u);
  EXPECT_EQ(args("{\"limit\":-1}").optional_count("limit").error(),
            "invalid args `limit` for command `search_documents`: invalid value: integer `-1`, "
            "expected usize");
  EXPECT_EQ(args("{\"limit\":2.5}").optional_count("limit").error(),
            "invalid args `limit` for command `search_documents`: invalid type: floating point "
            "`2.5`, expected usize");
  EXPECT_EQ(args("{\"exact\":true}").optional_flag("exact").value(), true);
  EXPECT_EQ(args("{\"exact\":\"true\"}").optional_flag("exact").error(),
            "invalid args `exact` for command `search_documents`: invalid type: string \"true\", "
            "expected a boolean");
  // Each element must be a string. A bare string is not taken as a one-element list.
  EXPECT_EQ(args("{\"folders\":[\"/a\",\"/b\"]}").required_string_list("folders").value(),
            (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(args("{\"folders\":[\"/a\",1]}").required_string_list("folders").error(),
            "invalid args `folders` for command `search_documents`: invalid type: integer `1`, "
            "expected a string");
  EXPECT_EQ(args("{\"folders\":\"/a\"}").required_string_list("folders").error(),
            "invalid args `folders` for command `search_documents`: invalid type: string \"/a\", "
            "expected a sequence");
}

TEST_F(DispatcherTest, ListFoldersAnswersTheListAndTheFlag) {
  Answer empty = call("list_folders");
  EXPECT_TRUE(empty.ok);
  EXPECT_EQ(empty.payload, R"({"folders":[],"needs_reindex":false})");

  // In C++ "C:\\x" is C:\x. The JSON answer escapes the quotes and the backslash, while
  // clone_registered_folders gives the stored text unescaped.
  ASSERT_TRUE(set_folders(*state, {"/a \"q\"", "C:\\x"}));
  **state->needs_reindex.lock() = true;
  Answer listed = call("list_folders");
  EXPECT_EQ(listed.payload, R"({"folders":["/a \"q\"","C:\\x"],"needs_reindex":true})");
  EXPECT_EQ(clone_registered_folders(*state).value()[0], "/a \"q\"");

  // It answers while the engine lock is held (an indexing run or a search).
  auto engine = state->engine.lock();
  // The engine guard lives until the test ends, so this call runs with that lock taken.
  EXPECT_TRUE(call("list_folders").ok);
}

TEST_F(DispatcherTest, ListFoldersReportsAPoisonedFlag) {
  // The guard is alive when the exception unwinds through it, which leaves the flag's lock
  // poisoned. list_folders then answers the poison text instead of the listing.
  try {
    auto guard = state->needs_reindex.lock();
    throw std::runtime_error("failed");
  } catch (const std::runtime_error&) {
  }
  Answer answer = call("list_folders");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.payload, "poisoned lock: another task failed inside");
}

// Each call adds one to both generation counters, so two calls on a fresh state give 2 and 2. The
// answer is JSON null.
TEST_F(DispatcherTest, CancelWorkMovesBothCountersEachTime) {
  Answer first = call("cancel_work");
  Answer second = call("cancel_work");
  EXPECT_TRUE(first.ok && second.ok);
  EXPECT_EQ(first.payload, "null");
  EXPECT_EQ(state->index_generation->load(), 2u);
  EXPECT_EQ(state->search_generation->load(), 2u);
}

// After shutdown, the blocking-pool task is cancelled, and the answer is the shell's
// cancelled-task text. The task number varies, hence the regex.
TEST_F(DispatcherTest, FolderDialogDuringShutdownAnswersTheCancelledTaskText) {
  app.shutdown();
  Answer answer = call("select_folder_dialog");
  EXPECT_FALSE(answer.ok);
  EXPECT_TRUE(std::regex_match(answer.payload, std::regex(R"(task \d+ was cancelled)")))
      << answer.payload;
}

// Nothing is registered with manage, so both immediate commands answer the state_not_managed text.
// No pump runs before the check, so the answer arrives during delivery.
TEST(Dispatcher, CommandsWithoutStateAnswerTheShellsText) {
  auto app = shell::AppHandle::create("com.folioscan.test");
  for (const char* name : {"list_folders", "cancel_work"}) {
    std::optional<Answer> answer;
    shell::Resolver resolver([&](bool ok, std::string payload) { answer = Answer{ok, payload}; });
    shell::deliver_invoke(&dispatch_command, shell::InvokeCall{name, {}, app, resolver});
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->payload, std::string("state not managed for field `state` on command `") +
                                   name + "`. You must call `.manage()` before using this command");
  }
  // There is no fixture here, so the handle is shut down by hand.
  app.shutdown();
}

// open_file logs three lines: the received path, the probe of existence, file kind and canonical
// path, then the outcome. A missing path and a folder both end as "File not found".
TEST_F(DispatcherTest, OpenFileOfAMissingPathOrAFolderFails) {
  const std::string missing = (temp.path() / "gone.txt").string();
  Answer answer = call("open_file", R"({"path":")" + missing + R"("})");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.payload, "File not found: " + missing);
  ASSERT_EQ(log.size(), 3u);
  // Each log entry is a JSON string, so the quotes that quote_path_for_log adds appear escaped.
  EXPECT_EQ(log[0], "\"invoke received path=\\\"" + missing + "\\\"\"");
  EXPECT_EQ(log[1], "\"exists=false is_file=false canonical=None\"");
  EXPECT_EQ(log[2], "\"error: File not found: " + missing + "\"");

  log.clear();
  const std::string folder = temp.path().string();
  answer = call("open_file", R"({"path":")" + folder + R"("})");
  EXPECT_EQ(answer.payload, "File not found: " + folder);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1], "\"exists=true is_file=false canonical=Some(\\\"" + folder + "\\\")\"");
}

TEST_F(DispatcherTest, OpenFilePassesTheLinkToTheDefaultApplication) {
  const auto target = temp.path() / "note.txt";
  std::ofstream(target) << "hello";
  const auto link = temp.path() / "link to note.txt";
  std::filesystem::create_symlink(target, link);
  // The record is removed so that lines from earlier tests cannot satisfy the wait below.
  std::filesystem::remove(sandbox().record);

  Answer answer = call("open_file", R"({"path":")" + link.string() + R"("})");
  ASSERT_TRUE(answer.ok) << answer.payload;
  // The canonical path in the probe line is the target, but the answer, which repeats the last log
  // line, names the link.
  EXPECT_EQ(answer.payload, "\"opener returned Ok for " + link.string() + "\"");
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1], "\"exists=true is_file=true canonical=Some(\\\"" + target.string() + "\\\")\"");
  EXPECT_EQ(log[2], "\"opener returned Ok for " + link.string() + "\"");

  // The recording handler ran with the link's own path.
  std::string recorded;
  // The recorder script runs apart from the test, so the record file is polled while the main loop
  // is pumped, until it holds a line.
  ASSERT_TRUE(pump_until([&] {
    std::ifstream in(sandbox().record);
    std::getline(in, recorded);
    return !recorded.empty();
  }));
  EXPECT_EQ(recorded, link.string());
}

TEST(QuotePathForLog, EscapesQuotesControlsUnprintablesAndBrokenBytes) {
  struct Case {
    std::string path, quoted;
  };
  const Case cases[] = {
      {"/a/b", R"("/a/b")"},
      {"a\"b\\c\td\ne\rf", R"("a\"b\\c\td\ne\rf")"},
      {"Müller/ß/日本", "\"Müller/ß/日本\""},
      {std::string("a\0b", 3), R"("a\u{0}b")"},
      {"\x1b[\x7f", R"("\u{1b}[\u{7f}")"},
      {"nel\u0085 nbsp\u00a0 zwsp\u200b ls\u2028 bom\ufeff",
       R"("nel\u{85} nbsp\u{a0} zwsp\u{200b} ls\u{2028} bom\u{feff}")"},
      {"private\ue000", R"("private\u{e000}")"},
      {"/x\xff\xfe/y", R"("/x\xFF\xFE/y")"},
      {"cut\xe2\x82", R"("cut\xE2\x82")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_path_for_log(c.path), c.quoted) << c.quoted;
}

TEST_F(DispatcherTest, OpenFileOfAPathHoldingANulNamesNoFile) {
  // The part before the NUL is a real file; it must not be the one opened.
  const auto real = temp.path() / "real.txt";
  std::ofstream(real) << "x";
  std::filesystem::remove(sandbox().record);
  const std::string path = real.string() + std::string("\0.pdf", 5);
  Answer answer = call("open_file", R"({"path":")" + real.string() + R"(\u0000.pdf"})");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.payload, "File not found: " + path);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0], "\"invoke received path=\\\"" + real.string() + "\\\\u{0}.pdf\\\"\"");
  EXPECT_EQ(log[1], "\"exists=false is_file=false canonical=None\"");
  EXPECT_EQ(log[2], "\"error: File not found: " + real.string() + "\\u0000.pdf\"");
  // Pumping lets a handler that was launched run, so the missing record file shows that nothing
  // was opened.
  pump();
  EXPECT_FALSE(std::filesystem::exists(sandbox().record)) << "nothing was opened";
}

}  // namespace
}  // namespace folioscan
