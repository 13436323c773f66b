// Office Open XML workbooks (xlsx): sheet list from the workbook part and its relationships,
// shared strings, and the stored cells of each sheet part.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "src/extract/workbook.h"

namespace folioscan {

// The cells of one worksheet part, given the workbook's shared strings.
// A value that cannot be read costs its cell; only malformed XML or a bad position fails.
tl::expected<SheetCells, std::string> parse_xlsx_sheet(std::string_view xml,
                                                       SharedStrings shared_strings);

// The strings of a shared-strings part.
tl::expected<std::vector<std::string>, std::string> parse_xlsx_shared_strings(std::string_view xml);

// "AB12" -> row 11, column 27 (zero-based); false when it is not a cell reference.
bool parse_cell_reference(std::string_view ref, uint32_t& row, uint32_t& col);

}  // namespace folioscan
