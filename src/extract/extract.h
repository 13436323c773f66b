// Text extraction: the one entry point that turns a document file into plain text by its
// extension. The reading program (reader_process.h) calls it once per file the indexing run
// hands it; it never throws and never reports an error value, only the outcomes below. One file may produce at most 256 MiB of
// text and take at most a few minutes (more is Failed), and only a regular file is read (a
// FIFO, a device or a folder is Failed without waiting for it).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

namespace folioscan {

struct ExtractionOutcome {
  // Stopped: the caller's stop request ended the reading early. The file was not read to its
  // end and must count as not indexed (no document for it, its old one kept), so that the next
  // run reads it again; only `extract_text` with a stop request gives it, or the reading
  // process (reader_process.h) when it was killed from outside, with that reason.
  enum class Kind { Text, NotSupported, Failed, Stopped };

  Kind kind = Kind::Failed;
  std::string text;  // only for Kind::Text; returned as the reader produced it, not trimmed
  // Only for Kind::Failed and the reading process's Stopped, and only when the caller should say
  // why ("reading took longer than 3 minutes"); the reasons of damaged or unreadable files are
  // not told.
  std::string reason;

  static ExtractionOutcome of_text(std::string text) { return {Kind::Text, std::move(text), {}}; }
  static ExtractionOutcome not_supported() { return {Kind::NotSupported, {}, {}}; }
  static ExtractionOutcome failed(std::string reason = {}) {
    return {Kind::Failed, {}, std::move(reason)};
  }
  static ExtractionOutcome stopped() { return {Kind::Stopped, {}, {}}; }

  bool is_text() const { return kind == Kind::Text; }
  bool operator==(const ExtractionOutcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ExtractionOutcome& outcome);

// The file name's extension as the dispatch sees it: ASCII-lower-cased, or nothing when the
// name has none (no name, no dot, a leading dot only, or bytes that are not UTF-8).
std::optional<std::string> lowercase_extension(const std::filesystem::path& path);

// True when the extension is one of the nine kinds this library reads; the indexing run
// collects candidate files by the same rule.
bool is_supported_extension(const std::filesystem::path& path);

// Asked between pages and between sheets, inside a page as it is read, and before the file is
// opened; true means: stop reading this file now. The indexing run passes its cancel check.
using StopRequested = std::function<bool()>;

// The plain text of the file, NotSupported for other kinds, Failed for every failure, Stopped
// when `stop` answered true before the file was read. A file still being read when
// `time_budget` has passed (wall time from this call on; `kExtractTimeBudget` of
// extract_limits.h unless given) is Failed with the reason.
ExtractionOutcome extract_text(const std::filesystem::path& path);
ExtractionOutcome extract_text(const std::filesystem::path& path, const StopRequested& stop);
ExtractionOutcome extract_text(const std::filesystem::path& path, const StopRequested& stop,
                               std::chrono::milliseconds time_budget);

}  // namespace folioscan
