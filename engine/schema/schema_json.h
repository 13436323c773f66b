// The JSON form of a schema: the "schema" member of an index's meta file. An array with one
// object per field in field order: {"name": ..., "type": "text" | "u64" | ..., "options": {...}}.
// The reader accepts members in any order, ignores unknown ones, refuses repeated ones, fills
// defaults, and also accepts options records given as arrays of their values by position.
#pragma once

#include <string>
#include <string_view>

#include "engine/common/json.h"
#include "engine/schema/schema.h"

namespace vantrel {

// Writes the schema value (the array) into `writer`.
void write_schema_json(const Schema& schema, JsonWriter& writer);
std::string schema_to_json(const Schema& schema,
                           JsonWriter::Style style = JsonWriter::Style::Compact);

// Reads a schema value; any fault (including a field name given twice) fails the whole value
// with the reader's error text and position.
JsonResult<SchemaPtr> read_schema_json(const JsonValue& value);
// Parses `text` and reads it as a schema value.
JsonResult<SchemaPtr> parse_schema_json(std::string_view text);

}  // namespace vantrel
