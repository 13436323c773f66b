// Fuzz target: a BIFF workbook stream (the compound file already opened), every sheet read.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "src/extract/biff_workbook.h"
#include "src/extract/spreadsheet_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto book = folioscan::parse_biff_stream(std::vector<uint8_t>(data, data + size));
  if (book) (void)folioscan::workbook_text(**book);
  return 0;
}
