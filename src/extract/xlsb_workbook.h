// Binary Office Open XML workbooks (xlsb): the same package as xlsx, with parts made of
// length-prefixed binary records instead of XML.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "src/extract/workbook.h"

namespace folioscan {

tl::expected<SheetCells, std::string> parse_xlsb_sheet(std::span<const uint8_t> part,
                                                       SharedStrings shared_strings);

tl::expected<std::vector<std::string>, std::string> parse_xlsb_shared_strings(
    std::span<const uint8_t> part);

}  // namespace folioscan
