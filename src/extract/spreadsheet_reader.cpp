// Workbook text.
#include "src/extract/spreadsheet_reader.h"

#include <string_view>

namespace folioscan {

namespace {

// The extension exactly as written (no lower-casing): it decides which formats are tried.
std::string raw_extension(const std::filesystem::path& path) {
  std::string name = path.filename().native();
  if (name.empty() || name == "." || name == "..") return {};
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

WorkbookResult open_workbook(const std::filesystem::path& path) {
  const std::string ext = raw_extension(path);
  if (ext == "xls") return open_biff_workbook(path);
  if (ext == "xlsx") return open_xlsx_workbook(path);
  // Other spellings ("XLS", "Xlsx") try every format; the first that opens is used.
  for (auto open :
       {open_biff_workbook, open_xlsx_workbook, open_xlsb_workbook, open_ods_workbook}) {
    auto workbook = open(path);
    if (workbook) return workbook;
  }
  return tl::unexpected(std::string("cannot detect file format"));
}

}  // namespace

ExtractResult<std::string> workbook_text(Workbook& workbook, ExtractLimits& limits) {
  std::string text;
  std::string scratch;
  const std::size_t sheets = workbook.sheet_names().size();
  for (std::size_t i = 0; i < sheets; ++i) {
    if (auto go_on = limits.check_stop(); !go_on) return tl::unexpected(go_on.error());
    auto cells = workbook.read_sheet(i);
    if (!cells) continue;  // a damaged sheet costs only its own text
    cells->sort();
    // The sheet's text is counted before any of it is joined: a few cells can stand for
    // gigabytes (one long shared string behind thousands of cells).
    uint64_t sheet_bytes = 0;
    bool any = !text.empty();
    for (std::size_t c = 0; c < cells->size(); ++c) {
      const std::size_t size = cells->text(c, scratch).size();
      if (size == 0) continue;
      sheet_bytes += size + (any ? 1 : 0);  // with the separator before it
      any = true;
    }
    if (auto fits = limits.charge(sheet_bytes); !fits) return tl::unexpected(fits.error());
    for (std::size_t c = 0; c < cells->size(); ++c) {
      std::string_view piece = cells->text(c, scratch);
      if (piece.empty()) continue;
      // Pieces are never empty, so an empty text means nothing was joined yet.
      if (!text.empty()) text.push_back(' ');
      text.append(piece);
    }
  }
  return text;
}

ExtractResult<std::string> workbook_text(Workbook& workbook) {
  ExtractLimits limits;
  return workbook_text(workbook, limits);
}

ExtractResult<std::string> extract_spreadsheet_text(const std::filesystem::path& path,
                                                    ExtractLimits& limits) {
  auto workbook = open_workbook(path);
  if (!workbook) return tl::unexpected(ExtractError::msg(workbook.error()));
  return workbook_text(**workbook, limits);
}

ExtractResult<std::string> extract_spreadsheet_text(const std::filesystem::path& path) {
  ExtractLimits limits;
  return extract_spreadsheet_text(path, limits);
}

}  // namespace folioscan
