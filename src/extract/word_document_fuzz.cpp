// Fuzz target: a legacy Word document parsed and rendered from arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "src/extract/word_document.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto document = folioscan::parse_word_document(std::vector<uint8_t>(data, data + size));
  if (document) (void)document->plain_text();
  return 0;
}
