// Fuzz target of the schema JSON reader: any text must give a schema or an error, never crash;
// a schema that was read must write and read back to an equal schema.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/schema/schema_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto schema = vantrel::parse_schema_json(text);
  if (!schema) {
    (void)schema.error().display();
    return 0;
  }
  auto again = vantrel::parse_schema_json(vantrel::schema_to_json(**schema));
  if (!again || !(**again == **schema)) std::abort();
  return 0;
}
