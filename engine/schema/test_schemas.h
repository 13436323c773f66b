// Schemas shared by the engine's tests.
#pragma once

#include "engine/schema/schema.h"

namespace vantrel::testing {

// The application's index schema: six text fields, handles 0 to 5 in this order.
inline SchemaPtr app_schema() {
  SchemaBuilder b;
  b.add_text_field("file_name", stored_text_options(text_options_preset()));
  b.add_text_field("file_path", stored_text_options(string_options_preset()));
  b.add_text_field("root", stored_text_options(string_options_preset()));
  b.add_text_field("has_quote", string_options_preset());
  b.add_text_field("file_stamp", string_options_preset());
  TextOptions body;
  body.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "default"};
  body.stored = true;
  b.add_text_field("body", body);
  return std::move(b).build();
}

}  // namespace vantrel::testing
