// A workbook as the spreadsheet text reader sees it: sheet names in workbook order and, per
// sheet, its stored cells. One implementation per file format.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "src/extract/cell.h"

namespace folioscan {

// Cells that repeated runs (OpenDocument) may add to one sheet; a sheet asking for more is
// treated as unreadable rather than allocated.
inline constexpr std::size_t kMaxRepeatedCells = std::size_t{1} << 20;

class Workbook {
 public:
  virtual ~Workbook() = default;

  // Every sheet, whatever its visibility, in the workbook's order.
  virtual std::vector<std::string> sheet_names() const = 0;

  // The stored cells of the sheet at this position of `sheet_names()`, in any order.
  virtual tl::expected<SheetCells, std::string> read_sheet(std::size_t index) = 0;
};

using WorkbookResult = tl::expected<std::unique_ptr<Workbook>, std::string>;

WorkbookResult open_biff_workbook(const std::filesystem::path& path);
WorkbookResult open_xlsx_workbook(const std::filesystem::path& path);
WorkbookResult open_xlsb_workbook(const std::filesystem::path& path);
WorkbookResult open_ods_workbook(const std::filesystem::path& path);

}  // namespace folioscan
