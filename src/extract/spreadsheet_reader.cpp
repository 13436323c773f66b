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

std::string workbook_text(Workbook& workbook) {
  std::string text;
  bool first = true;
  const std::size_t sheets = workbook.sheet_names().size();
  for (std::size_t i = 0; i < sheets; ++i) {
    auto cells = workbook.read_sheet(i);
    if (!cells) continue;  // a damaged sheet costs only its own text
    sort_cells(*cells);
    for (const Cell& cell : *cells) {
      std::string piece = cell_text(cell.value);
      if (piece.empty()) continue;
      if (!first) text.push_back(' ');
      text += piece;
      first = false;
    }
  }
  return text;
}

ExtractResult<std::string> extract_spreadsheet_text(const std::filesystem::path& path) {
  auto workbook = open_workbook(path);
  if (!workbook) return tl::unexpected(ExtractError::msg(workbook.error()));
  return workbook_text(**workbook);
}

}  // namespace folioscan
