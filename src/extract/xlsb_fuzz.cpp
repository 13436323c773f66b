// Fuzz target: the binary workbook records of a sheet part and a shared-strings part.
#include <cstddef>
#include <cstdint>
#include <span>

#include "src/extract/xlsb_workbook.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> part(data, size);
  auto strings = folioscan::parse_xlsb_shared_strings(part);
  (void)folioscan::parse_xlsb_sheet(part, strings ? *strings : std::vector<std::string>{"s"});
  return 0;
}
