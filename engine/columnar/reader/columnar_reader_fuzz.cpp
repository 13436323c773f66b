// Feeds arbitrary bytes to the columnar reader as a ".fast" body: opening, both directory walks,
// opening every column both ways and reading every row must end with an error for damaged input,
// never crash or read outside the bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/columnar/reader/columnar_test_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint8_t kNothing = 0;
  (void)vantrel::testing_columnar::read_everything(
      std::span<const uint8_t>(size == 0 ? &kNothing : data, size), 1024);
  return 0;
}
