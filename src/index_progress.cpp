/*
 * Builds the JSON payloads of indexing runs and emits the three indexing events through the app
 * handle. write_index_summary and write_current_path_field append into a caller's JsonWriter, so
 * the same members can be written on their own or inside another object, while the *_json
 * functions wrap them to return a string. Members are written in a fixed order, which the tests
 * compare byte for byte.
 */
#include "src/index_progress.h"

#include "src/json_fields.h"

namespace folioscan {

void write_index_summary(const IndexSummary& summary, vantrel::JsonWriter& writer) {
  writer.begin_object();
  write_json_u64_field(writer, "indexed", summary.indexed);
  write_json_u64_field(writer, "removed", summary.removed);
  write_json_u64_field(writer, "skipped", summary.skipped);
  write_json_u64_field(writer, "unchanged", summary.unchanged);
  write_bool_field(writer, "cancelled", summary.cancelled);
  write_json_u64_field(writer, "total", summary.total);
  write_folders_field(writer, summary.folders);
  end_json_object(writer);
}

std::string index_summary_json(const IndexSummary& summary) {
  std::string out;
  vantrel::JsonWriter writer(out);
  write_index_summary(summary, writer);
  return out;
}

void write_current_path_field(vantrel::JsonWriter& writer, std::string_view path) {
  writer.member_string("current_path", path);
}

// The progress payload reuses the same field writers but has no removed or cancelled member and no
// folder list.
std::string index_progress_json(const IndexProgress& progress) {
  std::string out;
  vantrel::JsonWriter writer(out);
  writer.begin_object();
  write_json_u64_field(writer, "indexed", progress.indexed);
  write_json_u64_field(writer, "skipped", progress.skipped);
  write_json_u64_field(writer, "unchanged", progress.unchanged);
  write_json_u64_field(writer, "total", progress.total);
  write_current_path_field(writer, progress.current_path);
  end_json_object(writer);
  return out;
}

// The payload is the JSON literal true; a failed emit is returned to the caller, not handled here.
tl::expected<void, std::string> emit_work_started(const shell::AppHandle& app) {
  return app.emit(kWorkStartedEvent, "true");
}

tl::expected<void, std::string> emit_index_progress(const shell::AppHandle& app,
                                                    const IndexProgress& progress) {
  return app.emit(kIndexProgressEvent, index_progress_json(progress));
}

tl::expected<void, std::string> emit_index_complete(const shell::AppHandle& app,
                                                    const IndexSummary& summary) {
  return app.emit(kIndexCompleteEvent, index_summary_json(summary));
}

}  // namespace folioscan
