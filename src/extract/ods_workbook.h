// OpenDocument spreadsheets (ods): the tables of "content.xml". Repeated rows and cells are
// expanded only where they hold values, and only up to a bound.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "src/extract/workbook.h"

namespace folioscan {

struct OdsSheet {
  std::string name;
  tl::expected<SheetCells, std::string> cells;
};

// The sheets of a content part; an error only when the XML itself is malformed.
tl::expected<std::vector<OdsSheet>, std::string> parse_ods_content(std::string_view xml);

}  // namespace folioscan
