#include "src/indexing_run.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/common/panic.h"
#include "engine/common/utf8.h"
#include "engine/common/whitespace.h"
#include "engine/index/index.h"
#include "engine/indexer/index_writer.h"
#include "engine/indexer/merge_policy.h"
#include "engine/reader/index_reader.h"
#include "engine/schema/term.h"
#include "src/app_state.h"
#include "src/extract/extract.h"
#include "src/extract/reader_process.h"
#include "src/file_discovery.h"
#include "src/folder_registry.h"
#include "src/search/engine/index_documents.h"

namespace folioscan {

namespace {

namespace fs = std::filesystem;

// Travels out of the per-file walk when cancel_work moved the counter; never returned.
constexpr std::string_view kCancelledText = "__cancelled__";

// The registered folders as the run works on them.
struct NormalisedFolders {
  std::vector<std::string> texts;    // first-occurrence order, no two equal: what the run saves
  std::vector<fs::path> walk_roots;  // canonical paths of the folders that exist
  std::vector<fs::path> missing;     // the others, as registered: not walked, documents kept
};

NormalisedFolders normalise_folders(const std::vector<std::string>& folders) {
  NormalisedFolders out;
  auto seen = [&](const std::string& text) {
    return std::find(out.texts.begin(), out.texts.end(), text) != out.texts.end();
  };
  for (const std::string& folder : folders) {
    std::optional<fs::path> canonical;
    // A text holding a NUL names no folder: the system calls would see only its first part.
    if (folder.find('\0') == std::string::npos) {
      struct stat st {};
      if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        if (char* resolved = ::realpath(folder.c_str(), nullptr)) {
          canonical = fs::path(resolved);
          std::free(resolved);
        }
      }
    }
    std::string text = path_text(canonical ? *canonical : fs::path(folder));
    if (seen(text)) continue;
    out.texts.push_back(std::move(text));
    if (canonical) {
      out.walk_roots.push_back(std::move(*canonical));
    } else {
      out.missing.emplace_back(folder);
    }
  }
  return out;
}

// Whether a walked file is handled while `root` is walked: under its deepest registered folder.
bool handled_under(const fs::path& file, const fs::path& root,
                   const std::vector<fs::path>& walk_roots) {
  auto deepest = folder_for_path(file, walk_roots);
  return !deepest || path_text(*deepest) == path_text(root);
}

tl::expected<void, std::string> commit(vantrel::IndexWriter& writer) {
  auto committed = vantrel::commit_index_writer(writer);
  if (!committed) return tl::unexpected(committed.error().display());
  return {};
}

// After a failure: whatever is pending is committed once more; its own failure is of no use to
// the page, which gets the first one.
void commit_once_more(vantrel::IndexWriter& writer) {
  try {
    (void)vantrel::commit_index_writer(writer);
  } catch (...) {
  }
}

// `reason`, when the extraction gives one (the file ran out of time), follows in parentheses.
void report_unreadable(const std::string& path, const std::string& reason) {
  const std::string line = "[folioscan] skipped unreadable file " + path +
                           (reason.empty() ? "" : " (" + reason + ")") + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// How many walked files may wait behind a file being read for the walk to find the files to read
// after it; past it the file's text is indexed with fewer read ahead.
constexpr std::size_t kMostQueuedFiles = 64;

// A file whose reader was ended by someone else: it was not read, and the next run reads it.
void report_not_read(const std::string& path, const std::string& reason) {
  const std::string line = "[folioscan] " + reason + " while it read " + path +
                           "; the file will be read again at the next run\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// The run's work while it holds the engine and index locks.
class Reconciliation {
 public:
  Reconciliation(const shell::AppHandle& app, const AppState& state, uint64_t start_generation,
                 const IndexFields& fields, const NormalisedFolders& folders,
                 const detail::PieceAdder& piece_adder, const detail::FileHook& before_file,
                 std::chrono::milliseconds extract_budget, const detail::FileReader& read_file,
                 std::size_t read_ahead)
      : app_(app),
        piece_adder_(piece_adder),
        before_file_(before_file),
        extract_budget_(extract_budget),
        read_file_(read_file),
        read_ahead_(std::max<std::size_t>(read_ahead, 1)),
        generation_(state.index_generation),
        start_generation_(start_generation),
        fields_(fields),
        folders_(folders) {}

  // Counts the candidate files and remembers their path texts for the removal pass.
  void count_candidates() {
    for (const fs::path& root : folders_.walk_roots) {
      walk_folder(root, [&](const WalkedEntry& entry) {
        if (is_candidate(entry) && handled_under(entry.path, root, folders_.walk_roots)) {
          ++summary_.total;
          candidates_.insert(path_text(entry.path));
        }
        return WalkStep::Continue;
      });
    }
  }

  // Steps from the stamps to the finished writer. Fills the summary's counts and `cancelled`.
  tl::expected<void, std::string> run(const vantrel::Index& index) {
    auto known = read_known_stamps(index);
    if (!known) return tl::unexpected(std::move(known.error()));
    auto writer = vantrel::create_index_writer(index, vantrel::kIndexWriterThreads,
                                               vantrel::kIndexWriterMemoryBudget);
    if (!writer) return tl::unexpected(writer.error().display());
    // The run's segments are never merged.
    vantrel::set_merge_policy(*writer, std::make_shared<vantrel::NoMergePolicy>());

    auto removed = removal_pass(index, *writer);
    if (!removed) return tl::unexpected(removed.error());  // the writer goes without a commit
    if (summary_.cancelled) return finish(std::move(*writer));

    auto indexed = per_file_pass(*writer, *known);
    if (!indexed) {
      if (indexed.error() != kCancelledText) {
        commit_once_more(*writer);
        return tl::unexpected(indexed.error());
      }
      summary_.cancelled = true;
    }
    return finish(std::move(*writer));
  }

  IndexSummary& summary() { return summary_; }

  // The stamps of the last commit, through a reader that is gone before the writer comes.
  tl::expected<KnownStamps, std::string> read_known_stamps(const vantrel::Index& index) const {
    auto reader = vantrel::build_index_reader(index);
    if (!reader) return tl::unexpected(reader.error().display());
    return build_known_stamps(*vantrel::current_searcher(*reader), fields_.file_stamp);
  }

 private:
  bool cancel_requested() const {
    return generation_->load(std::memory_order_acquire) != start_generation_;
  }

  static tl::expected<void, std::string> finish(vantrel::IndexWriter writer) {
    return vantrel::wait_merging_threads(std::move(writer));
  }

  // Deletes the documents of every indexed path that is no longer a candidate file, unless it
  // lies under a registered folder that is missing now.
  tl::expected<void, std::string> removal_pass(const vantrel::Index& index,
                                               vantrel::IndexWriter& writer) {
    auto reader = vantrel::build_index_reader(index);
    if (!reader) return tl::unexpected(reader.error().display());
    auto searcher = vantrel::current_searcher(*reader);
    std::unordered_set<std::string> judged;
    uint64_t pending_deletes = 0;
    for (const auto& segment : searcher->segment_readers()) {
      auto inverted = segment->inverted_index(fields_.file_path);
      if (!inverted) return tl::unexpected(inverted.error().display());
      auto terms = (*inverted)->terms().stream();
      while (terms.advance()) {
        if (cancel_requested()) {
          summary_.cancelled = true;
          summary_.indexed = summary_.skipped = summary_.unchanged = 0;
          if (pending_deletes != 0) return commit(writer);
          return {};
        }
        const auto key = terms.key();
        const std::string_view path(reinterpret_cast<const char*>(key.data()), key.size());
        if (path.empty() || !vantrel::utf8::is_valid(path)) continue;
        if (judged.contains(std::string(path))) continue;
        auto live = is_term_live(*segment, **inverted, key);
        if (!live) return tl::unexpected(discovery_error_text(live.error()));
        if (!*live) continue;
        judged.emplace(path);
        if (keeps_documents(path)) continue;
        vantrel::delete_documents_by_term(writer,
                                          vantrel::term_from_field_text(fields_.file_path, path));
        ++summary_.removed;
        if (++pending_deletes == kCommitAfterDeletes) {
          if (auto done = commit(writer); !done) return done;
          pending_deletes = 0;
        }
      }
      if (terms.error()) return tl::unexpected(discovery_error_text(*terms.error()));
    }
    if (pending_deletes != 0) return commit(writer);
    return {};
  }

  // A path keeps its documents when it lies under a missing folder, or when the counting walk
  // found it as a candidate. Judging by the walk rather than by the path's text on disk matters
  // for names that are not UTF-8 (their text names no file) and for a file replaced by a link
  // (it is never walked again, so its old documents would stay for ever).
  bool keeps_documents(std::string_view path) const {
    const fs::path as_path{std::string(path)};
    for (const fs::path& missing : folders_.missing) {
      if (path_is_under(as_path, missing)) return true;
    }
    return candidates_.contains(std::string(path));
  }

  // A candidate file between the walk and its handling. The walk runs ahead of the handling, so
  // that the reader has the next file to read while the run indexes the one before it.
  struct PendingFile {
    enum class Step { Unchanged, StampOnly, Read };

    fs::path file;
    std::string text;
    std::vector<std::string> roots;  // sorted
    std::string stamp;
    Step step = Step::Read;
    bool asked = false;                  // its request went to the reader
    std::optional<std::string> failure;  // the reader could not be started for it
  };

  tl::expected<void, std::string> per_file_pass(vantrel::IndexWriter& writer,
                                                const KnownStamps& known) {
    auto handled = walk_and_handle(writer, known);
    // Ended here, on the thread that started it, and before the run's last commit: a file
    // still being read ahead is not wanted any more.
    reader_.reset();
    queue_.clear();
    return handled;
  }

  tl::expected<void, std::string> walk_and_handle(vantrel::IndexWriter& writer,
                                                  const KnownStamps& known) {
    std::optional<std::string> failure;
    for (const fs::path& root : folders_.walk_roots) {
      walk_folder(root, [&](const WalkedEntry& entry) {
        if (!is_candidate(entry) || !handled_under(entry.path, root, folders_.walk_roots)) {
          return WalkStep::Continue;
        }
        if (cancel_requested()) {
          failure = std::string(kCancelledText);
          return WalkStep::Stop;
        }
        if (before_file_) before_file_(entry.path);
        queue_.push_back(prepare(known, entry.path));
        auto drained = drain(writer, false);
        if (drained) return WalkStep::Continue;
        failure = std::move(drained.error());
        return WalkStep::Stop;
      });
      if (failure) return tl::unexpected(std::move(*failure));
    }
    return drain(writer, true);
  }

  // The file's stamp, and what its handling will be.
  PendingFile prepare(const KnownStamps& known, const fs::path& file) const {
    PendingFile pending;
    pending.file = file;
    pending.text = path_text(file);
    pending.roots = folders_containing_path(file, folders_.walk_roots);
    std::sort(pending.roots.begin(), pending.roots.end());
    pending.stamp = file_signature(file, pending.roots);
    if (!pending.stamp.empty()) {
      auto found = known.find(pending.text);
      if (found != known.end() && found->second == pending.stamp) {
        pending.step = PendingFile::Step::Unchanged;
        return pending;
      }
    }
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > kLargestFileRead) {
      pending.step = PendingFile::Step::StampOnly;
    }
    return pending;
  }

  // Handles the queued files in walk order, as far as it can go before the walk finds more. A
  // file to read waits, with its request out, until the walk has found the files to read after it
  // (`read_ahead_` of them): their requests go out before the first file's answer is taken and
  // its text indexed. It waits no longer than the walk's end or a full queue, so that a run of
  // unchanged files is not held back.
  tl::expected<void, std::string> drain(vantrel::IndexWriter& writer, bool walk_ended) {
    using Step = PendingFile::Step;
    while (!queue_.empty()) {
      PendingFile& head = queue_.front();
      std::optional<ExtractionOutcome> outcome;
      if (head.step == Step::Read) {
        if (!head.asked) ask(head);
        if (head.failure) return tl::unexpected(std::move(*head.failure));
        // Asked before the answer is awaited, so that the reader goes on to them the moment it
        // has answered, and reads them while this file's text is indexed. No text of an earlier
        // file is held here now: the reader holds at most one text while the run holds another.
        std::size_t ahead = 0;
        for (auto next = queue_.begin() + 1; next != queue_.end() && ahead < read_ahead_; ++next) {
          if (next->step != Step::Read) continue;
          if (!next->asked) ask(*next);
          ++ahead;
        }
        if (ahead < read_ahead_ && !walk_ended && queue_.size() < kMostQueuedFiles) return {};
        auto answered = answer(head);
        if (!answered) return tl::unexpected(std::move(answered.error()));
        outcome = std::move(*answered);
      }
      if (auto handled = handle_file(writer, head, outcome); !handled) return handled;
      queue_.pop_front();
    }
    return {};
  }

  tl::expected<void, std::string> handle_file(vantrel::IndexWriter& writer,
                                              const PendingFile& pending,
                                              std::optional<ExtractionOutcome>& read) {
    // Cancel is looked at as the walk finds each file and while an answer is awaited: a file
    // whose handling has begun (its text in hand) is handled to its end.
    const fs::path& file = pending.file;
    const std::string& text = pending.text;
    const std::string& stamp = pending.stamp;
    ++processed_;

    if (pending.step == PendingFile::Step::Unchanged) {
      ++summary_.unchanged;
      report_progress(text);
      return {};
    }

    const vantrel::Term path_term = vantrel::term_from_field_text(fields_.file_path, text);
    if (pending.step == PendingFile::Step::StampOnly) {
      vantrel::delete_documents_by_term(writer, path_term);
      if (auto added = add_stamp_only_document(writer, fields_, file, stamp); !added) {
        return added;
      }
      ++summary_.skipped;
      ++pending_files_;
      report_progress(text);
      return {};
    }

    ExtractionOutcome& outcome = *read;
    switch (outcome.kind) {
      case ExtractionOutcome::Kind::Stopped:
        if (outcome.reason.empty()) {
          // The file was not read to its end: it keeps its old documents for the next run.
          return tl::unexpected(std::string(kCancelledText));
        }
        // The reader was ended by someone else, through no fault of the file: it keeps its old
        // documents and stamp, so the next run reads it again, and this run goes on.
        report_not_read(text, outcome.reason);
        break;
      case ExtractionOutcome::Kind::NotSupported:
        break;
      case ExtractionOutcome::Kind::Failed: {
        report_unreadable(text, outcome.reason);
        vantrel::delete_documents_by_term(writer, path_term);
        if (auto added = add_stamp_only_document(writer, fields_, file, stamp); !added) {
          return added;
        }
        ++summary_.skipped;
        ++pending_files_;
        break;
      }
      case ExtractionOutcome::Kind::Text: {
        // The earlier documents go first, so the delete never reaches the new ones.
        vantrel::delete_documents_by_term(writer, path_term);
        const std::string_view body = vantrel::trim_whitespace(outcome.text);
        if (body.empty()) {
          if (auto added = add_stamp_only_document(writer, fields_, file, stamp); !added) {
            return added;
          }
          ++summary_.skipped;
          ++pending_files_;
          break;
        }
        auto added = add_pieces(writer, file, text, pending.roots, stamp, body);
        if (!added) {
          // Pieces added so far carry the file's valid stamp: committed as they are, a later
          // run would count the half-indexed file unchanged. Its documents go with the commit
          // that follows the failure, so the next run reads it again.
          vantrel::delete_documents_by_term(writer, path_term);
          return tl::unexpected(added.error());
        }
        pending_bytes_ += *added;
        ++summary_.indexed;
        ++pending_files_;
        break;
      }
    }
    read.reset();  // its text is indexed: at most the next file's text is held from here on

    if (pending_files_ > kCommitAfterPendingFiles || pending_bytes_ > kCommitAfterPendingBytes) {
      if (auto done = commit(writer); !done) return done;
      pending_files_ = 0;
      pending_bytes_ = 0;
    }
    report_progress(text);
    return {};
  }

  // Sends the file to the run's reading process (started at the first file that is read, so that
  // a run of unchanged files starts none); a caller's own way of reading reads it when its answer
  // is due. A reader that cannot be started fails the run when the file's turn comes.
  void ask(PendingFile& pending) {
    pending.asked = true;
    if (read_file_) return;
    if (!reader_) reader_.emplace(reader_program_beside_executable());
    auto asked = reader_->ask(pending.file, stop_, extract_budget_);
    if (!asked) pending.failure = reader_not_started(asked.error());
  }

  // The file's text, as read since it was asked for.
  tl::expected<ExtractionOutcome, std::string> answer(const PendingFile& pending) {
    if (read_file_) return read_file_(pending.file, stop_, extract_budget_);
    auto answered = reader_->answer(stop_);
    if (!answered) return tl::unexpected(reader_not_started(answered.error()));
    return answered;
  }

  // The run's error when its reader (a new one, after a death) cannot be started.
  static std::string reader_not_started(const std::string& error) {
    return error + ". Indexing stopped.";
  }

  // The file's pieces, with a failure inside the adding turned into the run's error.
  tl::expected<uint64_t, std::string> add_pieces(vantrel::IndexWriter& writer, const fs::path& file,
                                                 const std::string& text,
                                                 const std::vector<std::string>& roots,
                                                 const std::string& stamp, std::string_view body) {
    try {
      PieceContext context{writer, fields_, file, roots, stamp};
      return piece_adder_(context, body);
    } catch (...) {
      return tl::unexpected("Could not index " + text + ". Indexing stopped.");
    }
  }

  void report_progress(const std::string& path) {
    if (processed_ != summary_.total && processed_ % kProgressEvery != 0) return;
    (void)emit_index_progress(app_, IndexProgress{summary_.indexed, summary_.skipped,
                                                  summary_.unchanged, summary_.total, path});
  }

  const shell::AppHandle& app_;
  const detail::PieceAdder& piece_adder_;
  const detail::FileHook& before_file_;
  std::chrono::milliseconds extract_budget_;
  const detail::FileReader& read_file_;
  std::size_t read_ahead_;
  const StopRequested stop_ = [this] { return cancel_requested(); };
  std::optional<ReaderProcess> reader_;  // ended with the per-file pass
  std::deque<PendingFile> queue_;        // walked, not yet handled
  SharedCounter generation_;
  uint64_t start_generation_;
  const IndexFields& fields_;
  const NormalisedFolders& folders_;
  std::unordered_set<std::string> candidates_;
  IndexSummary summary_;
  uint64_t processed_ = 0;
  uint64_t pending_files_ = 0;
  uint64_t pending_bytes_ = 0;
};

// After the run failed as a broken invariant: its writer went with the unwinding, and the disk
// holds the last commit, but the index handle may keep what the writer left half-done in memory.
// A handle reopened on the last commit takes its place, so the next run and the searches go on
// ("Re-index to continue"). When it cannot be reopened the index lock stays poisoned.
void recover_index_after_failure(SearchEngine& engine) {
  auto locked = engine.index->lock();
  auto guard = locked ? std::move(*locked) : std::move(locked.error()).into_inner();
  if (!*guard) return;
  auto reopened = vantrel::reopen_index(**guard);
  if (!reopened) return;
  *guard = std::make_shared<vantrel::Index>(std::move(*reopened));
  engine.index->clear_poison();
}

}  // namespace

tl::expected<IndexSummary, std::string> run_indexing(const shell::AppHandle& app) {
  return detail::run_indexing(app, &split_text_chunks);
}

tl::expected<IndexSummary, std::string> detail::run_indexing(
    const shell::AppHandle& app, const PieceAdder& add_pieces, const FileHook& before_file,
    std::chrono::milliseconds extract_budget, const FileReader& read_file, std::size_t read_ahead) {
  std::shared_ptr<AppState> state = lookup_app_state(app);
  // Read before anything is emitted: a cancel sent once the page saw "work-started" always
  // differs from it.
  const uint64_t start_generation = state->index_generation->load(std::memory_order_acquire);
  (void)emit_work_started(app);
  auto registered = clone_registered_folders(*state);
  if (!registered) return tl::unexpected(registered.error());

  IndexSummary summary;
  NormalisedFolders folders;
  std::exception_ptr failure;
  {
    auto engine = state->engine.lock();
    if (!engine) return tl::unexpected(engine.error().display());
    try {
      folders = normalise_folders(*registered);
      Reconciliation work(app, *state, start_generation, (*engine)->fields, folders, add_pieces,
                          before_file, extract_budget, read_file, read_ahead);
      work.count_candidates();
      auto index = (*engine)->index->lock();
      if (!index) return tl::unexpected(index.error().display());
      if (!**index) vantrel::panic("indexing run without an open index");
      if (auto done = work.run(***index); !done) return tl::unexpected(done.error());
      summary = std::move(work.summary());
    } catch (...) {
      // Caught while the engine lock is still held, so that nobody sees the index before it is
      // sound again; the launcher answers the failure.
      failure = std::current_exception();
      recover_index_after_failure(**engine);
    }
  }  // the index lock, then the engine lock
  if (failure) std::rethrow_exception(failure);

  summary.folders = folders.texts;
  if (auto saved = set_folders(*state, std::move(folders.texts)); !saved) {
    return tl::unexpected(saved.error());
  }
  auto flag = state->needs_reindex.lock();
  if (!flag) return tl::unexpected(flag.error().display());
  **flag = false;
  // Sent under the flag's lock: a list_folders at this moment sees the flag cleared after it.
  (void)emit_index_complete(app, summary);
  return summary;
}

}  // namespace folioscan
