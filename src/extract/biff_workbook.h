// Excel 97-2003 (BIFF8) and Excel 5/95 (BIFF5) workbooks: the "Workbook" or "Book" stream of a
// compound file, read record by record. Every record length, offset and string count is checked
// against the stream.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "src/extract/workbook.h"

namespace folioscan {

// A workbook over the bytes of its BIFF stream (the compound file already opened).
tl::expected<std::unique_ptr<Workbook>, std::string> parse_biff_stream(std::vector<uint8_t> stream);

// A workbook over the bytes of a whole compound file.
WorkbookResult open_biff_bytes(std::vector<uint8_t> file_bytes);

}  // namespace folioscan
