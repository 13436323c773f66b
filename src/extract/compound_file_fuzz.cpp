// Fuzz target: the compound-file reader over arbitrary bytes, reading every stream it lists.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "src/extract/compound_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto file = folioscan::CompoundFile::open(std::vector<uint8_t>(data, data + size));
  if (!file) return 0;
  for (const auto& name : file->stream_names()) (void)file->read_stream(name);
  return 0;
}
