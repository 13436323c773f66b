// Workbook text: every non-empty cell of every sheet, in sheet order and then row by row,
// joined with single spaces.
#pragma once

#include <filesystem>
#include <string>

#include "src/extract/extract_error.h"
#include "src/extract/extract_limits.h"
#include "src/extract/workbook.h"

namespace folioscan {

ExtractResult<std::string> extract_spreadsheet_text(const std::filesystem::path& path);
ExtractResult<std::string> extract_spreadsheet_text(const std::filesystem::path& path,
                                                    ExtractLimits& limits);

// The joined text of an open workbook; sheets that cannot be read are left out. Fails only when
// the text passes the budget or the caller asks to stop (checked before each sheet).
ExtractResult<std::string> workbook_text(Workbook& workbook);
ExtractResult<std::string> workbook_text(Workbook& workbook, ExtractLimits& limits);

}  // namespace folioscan
