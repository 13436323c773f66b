// The indexing script of the crash suite, shared by the child that runs it until it is killed and
// the driver that checks what the kill left behind. It indexes the way the application does: the
// application's six-field schema, one writer with one worker and 32 MiB, no merges, each changed
// file's old documents deleted by its path term before one document per text piece is added, a
// vanished file deleted by its path, and a commit after every 16 files or 16 deletions and at the
// end. Everything is derived from a seed, so both processes build the same script and the model
// of the index after any prefix of it.
//
// A second writer mode keeps the engine's default `LogMergePolicy` and cuts segments of a few
// documents, so that every commit leaves several segments and merges of uncommitted and of
// committed segments run while the child is killed.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/core/result.h"
#include "engine/indexer/index_writer.h"
#include "engine/indexer/index_writer_test_support.h"
#include "engine/indexer/merge_policy.h"
#include "engine/schema/schema.h"

namespace folioscan::crash {

// Field handles in the application's schema order.
struct AppFields {
  vantrel::Field file_name = 0;
  vantrel::Field file_path = 1;
  vantrel::Field root = 2;
  vantrel::Field has_quote = 3;
  vantrel::Field file_stamp = 4;
  vantrel::Field body = 5;
};

// The application's index schema (the driver checks that set-up accepts it).
inline vantrel::SchemaPtr app_schema() {
  using namespace vantrel;
  SchemaBuilder builder;
  builder.add_text_field("file_name", stored_text_options(text_options_preset()));
  builder.add_text_field("file_path", stored_text_options(string_options_preset()));
  builder.add_text_field("root", stored_text_options(string_options_preset()));
  builder.add_text_field("has_quote", string_options_preset());
  builder.add_text_field("file_stamp", string_options_preset());
  TextOptions body;
  body.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "default"};
  body.stored = true;
  body.fast = FastFieldTextOptions::is_enabled(false);
  body.coerce = false;
  builder.add_text_field("body", std::move(body));
  return std::move(builder).build();
}

inline constexpr size_t kFilesPerCommit = 16;
inline constexpr size_t kDeletesPerCommit = 16;

// One step: a file (re)indexed with its new version's pieces, or a file gone.
struct Step {
  enum class Kind { Index, Remove } kind = Kind::Index;
  int file = 0;
  int version = 0;
  int pieces = 0;
};

struct Script {
  std::vector<Step> steps;
  // Number of steps done at each commit, in order; the last is steps.size().
  std::vector<size_t> commit_points;
};

inline std::string file_path(int file) { return "/cases/smith/f" + std::to_string(file) + ".txt"; }

// At least `num_steps` steps, and as many more as it takes for two commits before the last.
inline Script make_script(uint64_t seed, size_t num_steps, int num_files) {
  std::mt19937_64 rng(seed);
  Script script;
  std::vector<int> versions(static_cast<size_t>(num_files), 0);
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  size_t files = 0, deletes = 0;
  for (size_t i = 0; i < num_steps || script.commit_points.size() < 2; ++i) {
    Step step;
    step.file = pick(num_files);
    if (pick(100) < 30) {
      step.kind = Step::Kind::Remove;
      ++deletes;
    } else {
      step.version = ++versions[static_cast<size_t>(step.file)];
      step.pieces = 1 + pick(3);
      ++files;
    }
    script.steps.push_back(step);
    if (files == kFilesPerCommit || deletes == kDeletesPerCommit) {
      script.commit_points.push_back(i + 1);
      files = deletes = 0;
    }
  }
  if (script.commit_points.back() != script.steps.size()) {
    script.commit_points.push_back(script.steps.size());
  }
  return script;
}

// How the script's writer runs: the application's way, or with merges on.
enum class WriterMode { NoMerges, Merges };

inline const char* mode_name(WriterMode mode) {
  return mode == WriterMode::Merges ? "merges" : "no-merges";
}

// The documents of an indexed file version, one per text piece.
inline std::vector<vantrel::VantrelDocument> documents_of(const Step& step) {
  const AppFields f;
  std::vector<vantrel::VantrelDocument> docs;
  const std::string path = file_path(step.file);
  for (int p = 0; p < step.pieces; ++p) {
    vantrel::VantrelDocument doc;
    doc.add_text(f.file_name, "f" + std::to_string(step.file) + ".txt");
    doc.add_text(f.file_path, path);
    doc.add_text(f.root, "/cases/smith");
    if (step.version % 3 == 0) doc.add_text(f.has_quote, "1");
    doc.add_text(f.file_stamp, path + std::string(1, '\0') + "1700000000 0 " +
                                   std::to_string(step.version) + " /cases/smith");
    std::string body = "Piece " + std::to_string(p) + " of version " +
                       std::to_string(step.version) + " of file " + std::to_string(step.file) +
                       ": the witness stated that the contract was signed on the third day.";
    for (int r = 0; r < step.version % 4; ++r) body += " Further terms were agreed later.";
    doc.add_text(f.body, std::move(body));
    docs.push_back(std::move(doc));
  }
  return docs;
}

// The per-thread memory budget of the merge mode: a segment is cut after about three documents.
// It is measured on a scratch index, so the driver computes it once and hands it to the child
// (a child killed while measuring would leave the scratch folder behind).
inline size_t merge_mode_budget() {
  return vantrel::testing::budget_for_small_segments(
      app_schema(),
      [](int i) {
        return documents_of(Step{Step::Kind::Index, i, 1, 1}).front();
      },
      3);
}

// The writer the script runs on, in `mode`; `merge_budget` is the merge mode's budget.
inline vantrel::Result<vantrel::IndexWriter> open_script_writer(const vantrel::Index& index,
                                                                WriterMode mode,
                                                                size_t merge_budget) {
  const bool merges = mode == WriterMode::Merges;
  auto writer =
      vantrel::create_index_writer(index, vantrel::kIndexWriterThreads,
                                   merges ? merge_budget : vantrel::kIndexWriterMemoryBudget);
  if (!writer) return writer;
  if (merges) {
    vantrel::set_merge_policy(*writer, std::make_shared<vantrel::LogMergePolicy>());
  } else {
    vantrel::set_merge_policy(*writer, std::make_shared<vantrel::NoMergePolicy>());
  }
  return writer;
}

// A document as the store gives it back: its stored fields only.
inline vantrel::VantrelDocument stored_form(const vantrel::Schema& schema,
                                            const vantrel::VantrelDocument& doc) {
  vantrel::VantrelDocument out;
  for (const auto& fv : doc.entries()) {
    if (schema.get_field_entry(fv.field).is_stored()) out.add_field_value(fv.field, fv.value);
  }
  return out;
}

// Live documents by file path, each file's documents in piece order (stored form).
using Snapshot = std::map<std::string, std::vector<vantrel::VantrelDocument>>;

inline Snapshot model_after(const Script& script, size_t steps_done) {
  const vantrel::SchemaPtr schema = app_schema();
  Snapshot model;
  for (size_t i = 0; i < steps_done; ++i) {
    const Step& step = script.steps[i];
    const std::string path = file_path(step.file);
    model.erase(path);
    if (step.kind == Step::Kind::Index) {
      for (const auto& doc : documents_of(step)) model[path].push_back(stored_form(*schema, doc));
    }
  }
  return model;
}

// Runs the steps after `from` (a commit point, or 0) up to step `to` (a later commit point; by
// default the end) with the commit cadence, and calls `on_commit` with the number of steps done
// after each successful commit.
inline vantrel::Result<void> run_script(vantrel::IndexWriter& writer, const Script& script,
                                        size_t from, const std::function<void(size_t)>& on_commit,
                                        size_t to = SIZE_MAX) {
  const AppFields f;
  for (size_t i = from; i < std::min(to, script.steps.size()); ++i) {
    const Step& step = script.steps[i];
    vantrel::delete_documents_by_term(
        writer, vantrel::Term::from_field_text(f.file_path, file_path(step.file)));
    if (step.kind == Step::Kind::Index) {
      for (auto& doc : documents_of(step)) {
        auto added = vantrel::add_document_to_writer(writer, std::move(doc));
        if (!added) return vantrel::Error(std::move(added.error()));
      }
    }
    if (std::find(script.commit_points.begin(), script.commit_points.end(), i + 1) !=
        script.commit_points.end()) {
      auto committed = vantrel::commit_index_writer(writer);
      if (!committed) return vantrel::Error(std::move(committed.error()));
      if (on_commit) on_commit(i + 1);
    }
  }
  return {};
}

}  // namespace folioscan::crash
