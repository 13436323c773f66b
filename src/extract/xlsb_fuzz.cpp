// Fuzz target: the binary workbook records of a sheet part and a shared-strings part.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "src/extract/xlsb_workbook.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> part(data, size);
  auto strings = folioscan::parse_xlsb_shared_strings(part);
  auto shared = std::make_shared<const std::vector<std::string>>(
      strings ? std::move(*strings) : std::vector<std::string>{"s"});
  if (auto cells = folioscan::parse_xlsb_sheet(part, shared)) {
    cells->sort();
    std::string scratch;
    for (std::size_t i = 0; i < cells->size(); ++i) (void)cells->text(i, scratch);
  }
  return 0;
}
