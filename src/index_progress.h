// What an indexing run reports to the page: the progress record sent while files are handled,
// the summary that ends a run (both the folder commands' answer and the "index-complete" event),
// and the "work-started" signal shared with the search job. Payloads are compact JSON objects
// whose members come in the order of the record's fields. Emitting never stops the work that
// emits: callers drop a failed emit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "engine/common/json.h"
#include "src/shell/app_handle.h"

namespace folioscan {

inline constexpr const char* kWorkStartedEvent = "work-started";
inline constexpr const char* kIndexProgressEvent = "index-progress";
inline constexpr const char* kIndexCompleteEvent = "index-complete";

struct IndexProgress {
  uint64_t indexed = 0;
  uint64_t skipped = 0;
  uint64_t unchanged = 0;
  uint64_t total = 0;
  std::string current_path;

  friend bool operator==(const IndexProgress&, const IndexProgress&) = default;
};

struct IndexSummary {
  uint64_t indexed = 0;    // files whose text was added
  uint64_t removed = 0;    // paths whose documents the removal pass deleted
  uint64_t skipped = 0;    // files given only their stamp: too large, unreadable or no text
  uint64_t unchanged = 0;  // files whose stamp matched
  bool cancelled = false;
  uint64_t total = 0;                // candidate files of the counting walk
  std::vector<std::string> folders;  // the normalised list the run saved

  friend bool operator==(const IndexSummary&, const IndexSummary&) = default;
};

// Appends the summary object: {"indexed":N,"removed":N,"skipped":N,"unchanged":N,
// "cancelled":B,"total":N,"folders":[...]}.
void write_index_summary(const IndexSummary& summary, vantrel::JsonWriter& writer);
std::string index_summary_json(const IndexSummary& summary);

// Appends the member "current_path":"text".
void write_current_path_field(vantrel::JsonWriter& writer, std::string_view path);
// {"indexed":N,"skipped":N,"unchanged":N,"total":N,"current_path":"..."}
std::string index_progress_json(const IndexProgress& progress);

// "work-started" with the payload true, at the start of every indexing run and search job.
tl::expected<void, std::string> emit_work_started(const shell::AppHandle& app);
tl::expected<void, std::string> emit_index_progress(const shell::AppHandle& app,
                                                    const IndexProgress& progress);
tl::expected<void, std::string> emit_index_complete(const shell::AppHandle& app,
                                                    const IndexSummary& summary);

}  // namespace folioscan
