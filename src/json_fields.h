// Member writers shared by the commands' JSON answers and the indexing run's summary: compact
// objects whose members come in the order of the record's fields.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/json.h"

namespace folioscan {

void write_bool_field(vantrel::JsonWriter& writer, std::string_view key, bool flag);
void write_json_u64_field(vantrel::JsonWriter& writer, std::string_view key, uint64_t value);
// The member "folders" as an array of strings.
void write_folders_field(vantrel::JsonWriter& writer, const std::vector<std::string>& folders);
void end_json_object(vantrel::JsonWriter& writer);

}  // namespace folioscan
