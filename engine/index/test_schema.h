// The application's six-field schema, as the index tests use it.
#pragma once

#include "engine/schema/schema.h"

namespace vantrel::testing {

// file_name and body use the text preset, the other four the string preset. Every field except
// has_quote and file_stamp is stored.
inline SchemaPtr six_field_schema() {
  SchemaBuilder builder;
  builder.add_text_field("file_name", stored_text_options(text_options_preset()));
  builder.add_text_field("file_path", stored_text_options(string_options_preset()));
  builder.add_text_field("root", stored_text_options(string_options_preset()));
  builder.add_text_field("has_quote", string_options_preset());
  builder.add_text_field("file_stamp", string_options_preset());
  builder.add_text_field("body", stored_text_options(text_options_preset()));
  return std::move(builder).build();
}

}  // namespace vantrel::testing
