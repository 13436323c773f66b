// Text extraction: the one entry point that turns a document file into plain text by its
// extension. The indexing run calls it once per changed file; it never throws and never
// reports an error value, only the three outcomes below.
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

namespace folioscan {

struct ExtractionOutcome {
  enum class Kind { Text, NotSupported, Failed };

  Kind kind = Kind::Failed;
  std::string text;  // only for Kind::Text; returned as the reader produced it, not trimmed

  static ExtractionOutcome of_text(std::string text) { return {Kind::Text, std::move(text)}; }
  static ExtractionOutcome not_supported() { return {Kind::NotSupported, {}}; }
  static ExtractionOutcome failed() { return {Kind::Failed, {}}; }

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

// The plain text of the file, NotSupported for other kinds, Failed for every failure.
ExtractionOutcome extract_text(const std::filesystem::path& path);

}  // namespace folioscan
