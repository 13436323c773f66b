// The indexing run: the one operation behind add_folder, remove_folder and reindex_folders. It
// reconciles the whole index with the registered folder list: it normalises the list (canonical
// paths, every folder once; a folder that is not there now keeps its text and its documents),
// deletes the documents of files that are gone, skips files whose stamp is unchanged, reads new
// and changed files in its reading process (reader_process.h) and indexes them, commits in
// small batches, reports progress, honours cancel_work, saves the normalised list and ends with
// a summary. It runs on the worker thread of the launcher, holding the engine lock and then the
// index lock for its whole work, so runs and searches never overlap; the index writer exists
// only inside a run.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "src/extract/extract.h"
#include "src/extract/extract_limits.h"
#include "src/index_progress.h"
#include "src/search/engine/index_documents.h"
#include "src/shell/app_handle.h"

namespace folioscan {

// A larger file is never read: it gets its stamp-only document.
inline constexpr uint64_t kLargestFileRead = 67'108'864;
// The per-file pass commits once more than this many files or bytes are pending.
inline constexpr uint64_t kCommitAfterPendingFiles = 15;
inline constexpr uint64_t kCommitAfterPendingBytes = 4'194'303;
// How many files the reading process is asked for ahead of the one whose text the run awaits: it
// reads them while the run indexes, and holds one text at a time (the channel holds the rest).
inline constexpr std::size_t kFilesReadAhead = 16;
// The removal pass commits after every this many deletes.
inline constexpr uint64_t kCommitAfterDeletes = 16;
// "index-progress" goes out when the handled count is a multiple of this, and at the last file.
inline constexpr uint64_t kProgressEvery = 25;

// Runs one reconciliation for the application's state: the summary, or the error text the
// command answers. A run stopped by cancel_work is a summary with `cancelled` set. A run that
// throws (a broken invariant) first puts back an index handle on the last commit, so the locks
// it held stay usable for the next run and the searches.
tl::expected<IndexSummary, std::string> run_indexing(const shell::AppHandle& app);

namespace detail {
// How a file's text becomes its pieces (`split_text_chunks`); tests pass one that fails part-way.
using PieceAdder =
    std::function<tl::expected<uint64_t, std::string>(PieceContext&, std::string_view text)>;
// Called on the run's thread as the walk finds each candidate file (before it is handled, which
// may be some files later), outside every guard; tests pass one that throws to stop the run as a
// broken invariant would.
using FileHook = std::function<void(const std::filesystem::path& file)>;
// How a file's text is read: the reading process beside the executable unless given (benchmarks
// pass `extract_text` itself, to weigh the process against reading in the run's own); the error
// stops the run.
using FileReader = std::function<tl::expected<ExtractionOutcome, std::string>(
    const std::filesystem::path& file, const StopRequested& stop,
    std::chrono::milliseconds budget)>;
// `extract_budget`: the time one file's extraction may take; tests pass a tiny one. `read_ahead`:
// how many files are asked for ahead (benchmarks weigh other numbers).
tl::expected<IndexSummary, std::string> run_indexing(
    const shell::AppHandle& app, const PieceAdder& add_pieces, const FileHook& before_file = {},
    std::chrono::milliseconds extract_budget = kExtractTimeBudget, const FileReader& read_file = {},
    std::size_t read_ahead = kFilesReadAhead);
}  // namespace detail

}  // namespace folioscan
