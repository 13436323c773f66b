// Feeds arbitrary bytes to the store reader as a store file: opening, fetching and iterating must
// give errors for damaged input, never crash or read outside the bytes.
#include <cstddef>
#include <cstdint>

#include "engine/common/file_slice.h"
#include "engine/store/store_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantrel;
  auto bytes = SharedBytes::copy_of(std::span<const uint8_t>(data, size));
  auto reader = StoreReader::open(FileSlice(bytes), 2);
  if (!reader) return 0;
  for (uint32_t doc = 0; doc < 64; ++doc) {
    auto doc_bytes = reader->read_stored_doc_bytes(doc);
    if (!doc_bytes && doc_bytes.error().kind() == VantrelError::Kind::InvalidArgument) break;
  }
  (void)reader->read_stored_doc_bytes(UINT32_MAX);
  auto it = reader->iter_raw_stored_docs(std::nullopt);
  for (int i = 0; i < 4096; ++i) {
    auto doc = it.next();
    if (!doc || !*doc) break;
  }
  return 0;
}
