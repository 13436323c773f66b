/*
 * Forwards each member to the JSON writer. write_folders_field writes the key "folders" and then
 * an array of the strings in the vector's order, so an empty vector gives an empty array.
 * end_json_object only closes the object, so its caller has already opened it.
 */
#include "src/json_fields.h"

namespace folioscan {

void write_bool_field(vantrel::JsonWriter& writer, std::string_view key, bool flag) {
  writer.member_bool(key, flag);
}

void write_json_u64_field(vantrel::JsonWriter& writer, std::string_view key, uint64_t value) {
  writer.member_u64(key, value);
}

void write_folders_field(vantrel::JsonWriter& writer, const std::vector<std::string>& folders) {
  writer.key("folders");
  writer.begin_array();
  for (const auto& folder : folders) writer.value_string(folder);
  writer.end_array();
}

void end_json_object(vantrel::JsonWriter& writer) { writer.end_object(); }

}  // namespace folioscan
