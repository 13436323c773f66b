/*
 * Implements schema lookups and construction. `SchemaBuilder` appends entries and registers each
 * name with its position in a hash map. `build` moves the finished schema into a shared, immutable
 * pointer. `find_field_and_path` resolves a user-written dotted name against the field names,
 * falling back from the whole text to ever shorter prefixes.
 */
#include "engine/schema/schema.h"

#include <fmt/format.h>

#include "engine/common/panic.h"
#include "engine/common/texts.h"
#include "engine/schema/json_path.h"

namespace vantrel {

std::string FieldEntry::debug() const {
  return fmt::format("FieldEntry {{ name: {}, field_type: {} }}", debug_quote(name),
                     field_type.debug());
}

const FieldEntry& Schema::get_field_entry(Field field) const {
  // Field handles are positions, so any value from num_fields() upward triggers the assertion.
  VANTREL_ASSERT(field < entries_.size(),
                 fmt::format("index out of bounds: the len is {} but the index is {}",
                             entries_.size(), field));
  return entries_[field];
}

std::optional<Field> Schema::find_field(std::string_view name) const {
  // An empty schema answers at once without hashing the name.
  if (names_.empty()) return std::nullopt;
  auto it = names_.find(name);
  if (it == names_.end()) return std::nullopt;
  return it->second;
}

Result<Field> Schema::get_field(std::string_view name) const {
  if (auto field = find_field(name)) return *field;
  return Error(VantrelError::field_not_found(std::string(name)));
}

Field SchemaBuilder::add_field(FieldEntry entry) {
  // The handle is the entry count before the append: the first field is 0 and the second is 1.
  auto field = static_cast<Field>(schema_.entries_.size());
  // `try_emplace` never overwrites. A duplicate panics before the entry is appended, so entries
  // and names stay in step.
  auto [it, inserted] = schema_.names_.try_emplace(entry.name, field);
  if (!inserted) panic(fmt::format("Field already exists in schema {}", entry.name));
  schema_.entries_.push_back(std::move(entry));
  return field;
}

// Rvalue-qualified: the builder's schema is moved out, leaving the builder moved-from.
SchemaPtr SchemaBuilder::build() && { return std::make_shared<const Schema>(std::move(schema_)); }

std::optional<std::pair<Field, std::string>> find_field_and_path(const Schema& schema,
                                                                 std::string_view full_name) {
  // An exact field name wins first, even when it contains dots.
  if (auto field = schema.find_field(full_name)) return std::pair{*field, std::string()};
  std::vector<size_t> dots;
  bool escaped = false;
  // An escaped character is skipped, so "\." never becomes a split point.
  for (size_t i = 0; i < full_name.size(); ++i) {
    if (escaped) {
      escaped = false;
    } else if (full_name[i] == '\\') {
      escaped = true;
    } else if (full_name[i] == '.') {
      dots.push_back(i);
    }
  }
  // Tries the last dot first, so the longest prefix wins: with fields "a" and "a.b", "a.b.c" gives
  // ("a.b", "c").
  for (auto it = dots.rbegin(); it != dots.rend(); ++it) {
    std::string_view prefix = full_name.substr(0, *it);
    std::string path(full_name.substr(*it + 1));
    if (auto field = schema.find_field(prefix)) return std::pair{*field, std::move(path)};
    // Splitting and rejoining with plain dots removes the escapes: the prefix "a\.b" is looked up
    // again as "a.b".
    std::string unescaped;
    std::vector<std::string> segments = split_json_path(prefix);
    for (size_t i = 0; i < segments.size(); ++i) {
      if (i > 0) unescaped += '.';
      unescaped += segments[i];
    }
    if (auto field = schema.find_field(unescaped)) return std::pair{*field, std::move(path)};
  }
  return std::nullopt;
}

}  // namespace vantrel
