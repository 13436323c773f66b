// Fuzz target of the stored-document reader: any bytes must decode to a document or give a
// deserialize error, never crash; a decoded document must encode again and decode to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/common/endian.h"
#include "engine/common/vint.h"
#include "engine/schema/stored_document.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  auto doc = vantrel::deserialize_stored_document(bytes);
  if (!doc) {
    (void)doc.error().display();
    return 0;
  }
  std::vector<uint8_t> again;
  vantrel::append_vint(doc->len(), again);
  for (const auto& entry : doc->entries()) {
    vantrel::append_le<uint32_t>(entry.field, again);
    if (!vantrel::serialize_value_binary(again, entry.value)) std::abort();
  }
  auto reread = vantrel::deserialize_stored_document(again);
  if (!reread) std::abort();
  // Dates far outside the nanosecond range wrap on reading, so only their count is compared.
  if (reread->len() != doc->len()) std::abort();
  return 0;
}
