// Text extraction dispatch: decides the kind by extension, runs the reader for it inside a guard,
// and folds every failure into the one Failed outcome.
#include "src/extract/extract.h"

#include <algorithm>
#include <array>
#include <exception>
#include <string_view>

#include "engine/common/utf8.h"
#include "src/extract/docx_reader.h"
#include "src/extract/extract_error.h"
#include "src/extract/extract_limits.h"
#include "src/extract/file_bytes.h"
#include "src/extract/html_text.h"
#include "src/extract/pdf_reader.h"
#include "src/extract/spreadsheet_reader.h"
#include "src/extract/word_document.h"

namespace folioscan {

std::ostream& operator<<(std::ostream& out, const ExtractionOutcome& outcome) {
  switch (outcome.kind) {
    case ExtractionOutcome::Kind::Text:
      return out << "Text(\"" << outcome.text << "\")";
    case ExtractionOutcome::Kind::NotSupported:
      return out << "NotSupported";
    case ExtractionOutcome::Kind::Failed:
      return out << (outcome.reason.empty() ? "Failed" : "Failed(\"" + outcome.reason + "\")");
    case ExtractionOutcome::Kind::Stopped:
      return out << "Stopped";
  }
  return out;
}

namespace {

// The last normal component of the path: trailing separators and '.' components do not
// count; a path ending in a root, '..' or nothing has no file name.
std::optional<std::string_view> file_name_of(std::string_view path) {
  std::size_t end = path.size();
  while (end > 0) {
    std::size_t start = path.rfind('/', end - 1);
    start = start == std::string_view::npos ? 0 : start + 1;
    std::string_view component = path.substr(start, end - start);
    if (component.empty() || component == ".") {
      end = start == 0 ? 0 : start - 1;
      continue;
    }
    if (component == "..") return std::nullopt;
    return component;
  }
  return std::nullopt;
}

// The page is parsed whole, from memory. Its bytes are bounded like its text, which is never
// longer.
ExtractResult<std::string> extract_html(const std::filesystem::path& path, ExtractLimits& limits) {
  auto page = read_file_bytes(path, limits.budget());
  if (!page) return page;
  return html_page_text(*page, limits);
}

ExtractResult<std::string> dispatch(const std::filesystem::path& path, ExtractLimits& limits) {
  auto extension = lowercase_extension(path);
  if (!extension) return tl::unexpected(ExtractError::unsupported());
  const std::string& ext = *extension;
  if (!is_supported_extension(path)) return tl::unexpected(ExtractError::unsupported());
  if (auto go_on = limits.check_stop(); !go_on) return tl::unexpected(go_on.error());
  if (ext == "md" || ext == "txt") return read_utf8_file(path, limits.budget());
  if (ext == "htm" || ext == "html") return extract_html(path, limits);
  if (ext == "pdf") return extract_pdf_text(path, limits);
  if (ext == "doc") return extract_doc_text(path, limits);
  if (ext == "docx") return extract_docx_text(path, limits);
  if (ext == "xls" || ext == "xlsx") return extract_spreadsheet_text(path, limits);
  return tl::unexpected(ExtractError::unsupported());
}

// The readers that do not charge the budget as they go are held to it here.
ExtractResult<std::string> extract_within(const std::filesystem::path& path,
                                          ExtractLimits& limits) {
  auto text = dispatch(path, limits);
  if (text && text->size() > limits.budget()) {
    return tl::unexpected(ExtractError::msg("the file's text exceeds the limit"));
  }
  return text;
}

}  // namespace

std::optional<std::string> lowercase_extension(const std::filesystem::path& path) {
  auto name = file_name_of(path.native());
  if (!name) return std::nullopt;
  std::size_t dot = name->rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string_view raw = name->substr(dot + 1);
  if (!vantrel::utf8::is_valid(raw)) return std::nullopt;
  std::string lowered(raw);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

bool is_supported_extension(const std::filesystem::path& path) {
  static constexpr std::array<std::string_view, 9> kKinds = {"md",  "txt",  "htm", "html", "pdf",
                                                             "doc", "docx", "xls", "xlsx"};
  auto ext = lowercase_extension(path);
  return ext && std::find(kKinds.begin(), kKinds.end(), *ext) != kKinds.end();
}

ExtractionOutcome extract_text(const std::filesystem::path& path, const StopRequested& stop,
                               std::chrono::milliseconds time_budget) {
  // A reader that stops abnormally (an exception from our code or a library, an exhausted
  // allocation) must cost one file, never the indexing run.
  try {
    ExtractLimits limits(stop, kMaxExtractedText, time_budget);
    auto result = extract_within(path, limits);
    if (result && !limits.timed_out()) return ExtractionOutcome::of_text(std::move(*result));
    // A reader that met the spent budget and passed over it (a sheet that cannot be read is
    // left out) may hold a part of the text only: the file is Failed all the same.
    if (limits.timed_out() && (result || result.error().kind != ExtractError::Kind::Stopped)) {
      return ExtractionOutcome::failed(limits.timed_out_reason());
    }
    switch (result.error().kind) {
      case ExtractError::Kind::Unsupported:
        return ExtractionOutcome::not_supported();
      case ExtractError::Kind::Stopped:
        return ExtractionOutcome::stopped();
      case ExtractError::Kind::TimedOut:
        // A reader that saw ahead that the time left cannot hold the next step (a PDF page too
        // large to lay out in it, a web page's tag of too many attributes) says so itself.
        return ExtractionOutcome::failed(result.error().message);
      default:
        return ExtractionOutcome::failed();
    }
  } catch (...) {
    return ExtractionOutcome::failed();
  }
}

ExtractionOutcome extract_text(const std::filesystem::path& path, const StopRequested& stop) {
  return extract_text(path, stop, kExtractTimeBudget);
}

ExtractionOutcome extract_text(const std::filesystem::path& path) {
  return extract_text(path, StopRequested{});
}

}  // namespace folioscan
