// Test model of what an index should hold for the folders on disk, and what it holds: per
// candidate path its file stamp, its pieces' bodies, its root values and its document count.
// The indexing and folder-command tests compare the two after every step, so any document too
// many, too few or stale shows up with its path. Also a fixture that runs the real commands with
// a patient wait (a run may take longer than a quick command).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/common/whitespace.h"
#include "engine/index/index.h"
#include "engine/indexer/index_writer_test_support.h"
#include "engine/reader/index_reader.h"
#include "src/app_state.h"
#include "src/dispatcher_test_fixture.h"
#include "src/extract/extract.h"
#include "src/file_discovery.h"
#include "src/index_progress.h"

namespace folioscan::test_support {

struct IndexedFile {
  std::string stamp;                // the live file_stamp of the path ("" when none)
  std::vector<std::string> bodies;  // the text pieces' bodies
  std::vector<std::string> roots;   // root values of its pieces
  size_t documents = 0;
};
using IndexModel = std::map<std::string, IndexedFile>;

inline std::string describe(const IndexModel& model) {
  std::ostringstream out;
  for (const auto& [path, file] : model) {
    out << path << " docs=" << file.documents << " stamp=" << file.stamp << " roots=[";
    for (const auto& r : file.roots) out << r << ";";
    out << "] bodies=[";
    for (const auto& b : file.bodies) out << (b.size() > 60 ? b.substr(0, 60) + "..." : b) << "|";
    out << "]\n";
  }
  return out.str();
}

// What the latest commit of `index` holds.
inline IndexModel read_index_model(const vantrel::Index& index, const IndexFields& fields) {
  IndexModel model;
  auto committed = vantrel::testing::read_committed_index(index);
  if (!committed) {
    ADD_FAILURE() << committed.error().display();
    return model;
  }
  for (const auto& docs : committed->alive) {
    for (const auto& [id, doc] : docs) {
      IndexedFile& file = model[vantrel::testing::text_value(doc, fields.file_path)];
      ++file.documents;
      if (const auto* body = doc.get_first(fields.body)) file.bodies.push_back(*body->as_str());
      std::vector<std::string> roots;
      for (const auto* root : doc.get_all(fields.root)) roots.push_back(*root->as_str());
      if (!roots.empty()) file.roots = roots;
    }
  }
  auto reader = vantrel::build_index_reader(index);
  if (!reader) {
    ADD_FAILURE() << reader.error().display();
    return model;
  }
  auto stamps = build_known_stamps(*vantrel::current_searcher(*reader), fields.file_stamp);
  if (!stamps) {
    ADD_FAILURE() << stamps.error();
    return model;
  }
  for (const auto& [path, stamp] : *stamps) model[path].stamp = stamp;
  return model;
}

// What the index should hold for the candidate files under the folders that exist among
// `folders` (registered texts), built from the disk alone.
inline IndexModel disk_model(const std::vector<std::string>& folders) {
  std::vector<std::filesystem::path> roots;
  for (const auto& folder : folders) {
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) continue;
    auto canonical = std::filesystem::canonical(folder, ec);
    if (!ec && std::find(roots.begin(), roots.end(), canonical) == roots.end()) {
      roots.push_back(canonical);
    }
  }
  IndexModel model;
  for (const auto& root : roots) {
    walk_folder(root, [&](const WalkedEntry& entry) {
      auto deepest = folder_for_path(entry.path, roots);
      if (!is_candidate(entry) || (deepest && *deepest != root)) return WalkStep::Continue;
      std::vector<std::string> texts = folders_containing_path(entry.path, roots);
      std::sort(texts.begin(), texts.end());
      IndexedFile file;
      file.stamp = file_signature(entry.path, texts);
      ExtractionOutcome outcome = extract_text(entry.path);
      std::string_view body;
      if (outcome.is_text()) body = vantrel::trim_whitespace(outcome.text);
      if (!body.empty()) {
        EXPECT_LE(body.size(), 1'048'576u) << "the model holds one piece per file";
        file.bodies.emplace_back(body);
        file.roots = texts;
        file.documents = 1;
      } else {
        file.documents = file.stamp.empty() ? 0 : 1;
      }
      if (file.documents != 0 || !file.stamp.empty()) model[path_text(entry.path)] = file;
      return WalkStep::Continue;
    });
  }
  return model;
}

// The dispatcher fixture with an open index, event recording and a patient command call.
class IndexingTest : public DispatcherTest {
 protected:
  void SetUp() override {
    DispatcherTest::SetUp();
    open_index();
    for (const char* event : {kWorkStartedEvent, kIndexProgressEvent, kIndexCompleteEvent}) {
      app.listen(event, [this, event](const std::string& payload) {
        std::lock_guard lock(events_mutex);
        events.push_back(std::string(event) + " " + payload);
      });
    }
  }

  // Starts a command without waiting for its answer.
  std::shared_ptr<std::optional<Answer>> start(const std::string& name, std::string json = "{}") {
    auto answer = std::make_shared<std::optional<Answer>>();
    // Recorded on the main loop: the test reads it there, and a waiting loop wakes for it.
    shell::Resolver resolver([answer](bool ok, std::string payload) {
      shell::run_on_main_loop([answer, ok, payload = std::move(payload)]() mutable {
        *answer = Answer{ok, std::move(payload)};
      });
    });
    shell::InvokeArgs args;
    args.json = std::move(json);
    shell::deliver_invoke(&dispatch_command, shell::InvokeCall{name, args, app, resolver});
    return answer;
  }
  // Runs the main loop, where answers arrive, until `done` holds; false when a few minutes
  // pass first (a hang, not a slow machine).
  template <class Pred>
  static bool wait_for_answers(Pred done) {
    bool expired = false;
    const guint guard = g_timeout_add_seconds(
        240,
        +[](gpointer flag) -> gboolean {
          *static_cast<bool*>(flag) = true;
          return G_SOURCE_REMOVE;
        },
        &expired);
    while (!done() && !expired) g_main_context_iteration(nullptr, TRUE);
    if (!expired) g_source_remove(guard);
    return !expired;
  }

  // Calls a command and waits (up to a few minutes) for its answer and the events it emitted.
  Answer run(const std::string& name, std::string json = "{}") {
    auto answer = start(name, std::move(json));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (!answer->has_value() && std::chrono::steady_clock::now() < deadline) {
      g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    pump();
    return answer->value_or(Answer{false, "<no answer>"});
  }
  Answer add(const std::filesystem::path& folder) {
    return run("add_folder", R"({"path":)" + vantrel::json_quote(folder.string()) + "}");
  }
  Answer remove(const std::string& folder) {
    return run("remove_folder", R"({"path":)" + vantrel::json_quote(folder) + "}");
  }

  std::shared_ptr<vantrel::Index> index() {
    auto engine = state->engine.lock();
    auto guard = (*engine)->index->lock();
    return **guard;
  }
  IndexFields fields() { return (*state->engine.lock())->fields; }
  IndexModel index_model() { return read_index_model(*index(), fields()); }
  std::vector<std::string> registered() { return clone_registered_folders(*state).value(); }

  // The index equals the model of the disk for the registered folders, plus `kept` (documents
  // of folders that are missing now).
  void expect_index_matches_disk(const IndexModel& kept = {}) {
    IndexModel expected = disk_model(registered());
    for (const auto& [path, file] : kept) expected[path] = file;
    EXPECT_EQ(describe(index_model()), describe(expected));
  }

  std::vector<std::string> take_events() {
    pump();
    std::lock_guard lock(events_mutex);
    return std::exchange(events, {});
  }

  std::mutex events_mutex;
  std::vector<std::string> events;
};

// Writes a file with `bytes`, and the folders above it.
inline void put_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A summary as the commands answer it.
inline std::string summary_json(uint64_t indexed, uint64_t removed, uint64_t skipped,
                                uint64_t unchanged, bool cancelled, uint64_t total,
                                std::vector<std::string> folders) {
  return index_summary_json(
      IndexSummary{indexed, removed, skipped, unchanged, cancelled, total, std::move(folders)});
}

}  // namespace folioscan::test_support
