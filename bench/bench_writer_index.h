// An index built for the search benchmarks straight through the engine's writer: the documents
// the application's run would add for every candidate file of a folder (same pieces, stamps and
// roots), committed after every `per_commit` files, so the segment count is about
// files / per_commit without the run's own cadence.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "engine/common/whitespace.h"
#include "engine/index/index.h"
#include "engine/indexer/index_writer.h"
#include "engine/indexer/merge_policy.h"
#include "src/extract/extract.h"
#include "src/file_discovery.h"
#include "src/search/engine/index_documents.h"
#include "src/setup.h"

namespace folioscan::bench {

// Builds the index the way the application's run would, without the run itself. It walks `root`,
// extracts each candidate file's text, adds that text as pieces through one writer, and commits
// after every `per_commit` files. On the first failure it stops the walk and returns that
// failure's text. For example, 1,000 files with a `per_commit` of 100 make ten commits.
inline tl::expected<void, std::string> index_folder_by_writer(vantrel::Index& index,
                                                              const IndexSchema& schema,
                                                              const std::filesystem::path& root,
                                                              size_t per_commit) {
  auto writer = vantrel::create_index_writer(index, vantrel::kIndexWriterThreads,
                                             vantrel::kIndexWriterMemoryBudget);
  if (!writer) return tl::unexpected("writer: " + writer.error().display());
  // With NoMergePolicy, each commit's segment stays apart, so merging never lowers the segment
  // count that the search benchmarks measure against.
  vantrel::set_merge_policy(*writer, std::make_shared<vantrel::NoMergePolicy>());
  // The single root is passed both to the stamp and to every piece context.
  const std::vector<std::string> roots{path_text(root)};
  std::string failure;
  size_t pending = 0;
  // Returning Stop ends the walk early; `failure` carries the reason out of the callback and is
  // checked after the walk.
  walk_folder(root, [&](const WalkedEntry& entry) {
    if (!is_candidate(entry)) return WalkStep::Continue;
    ExtractionOutcome outcome = extract_text(entry.path);
    const std::string_view body = vantrel::trim_whitespace(outcome.text);
    // A file that is not text, or holds only whitespace, fails the whole build instead of being
    // skipped.
    if (!outcome.is_text() || body.empty()) {
      failure = "no text in " + entry.path.string();
      return WalkStep::Stop;
    }
    const std::string stamp = file_signature(entry.path, roots);
    PieceContext context{*writer, schema.fields, entry.path, roots, stamp};
    if (auto added = split_text_chunks(context, body); !added) {
      failure = "add: " + added.error();
      return WalkStep::Stop;
    }
    // `pending` counts the files added since the last commit and goes back to zero after each
    // commit.
    if (++pending == per_commit) {
      if (auto committed = vantrel::commit_index_writer(*writer); !committed) {
        failure = "commit: " + committed.error().display();
        return WalkStep::Stop;
      }
      pending = 0;
    }
    return WalkStep::Continue;
  });
  // This commits the trailing files when the count is not a multiple of `per_commit`: 250 files
  // with a `per_commit` of 100 leave 50 for this commit. It is skipped after a failure.
  if (failure.empty() && pending != 0) {
    if (auto committed = vantrel::commit_index_writer(*writer); !committed) {
      failure = "commit: " + committed.error().display();
    }
  }
  // The writer is finished even after a failure so that its threads are waited for. A walk or
  // commit failure is reported ahead of a finish error.
  auto finished = vantrel::wait_merging_threads(std::move(*writer));
  if (!failure.empty()) return tl::unexpected(failure);
  if (!finished) return tl::unexpected("finish: " + finished.error());
  return {};
}

}  // namespace folioscan::bench
