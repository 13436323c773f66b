// The schema: the ordered list of an index's fields. A `Field` is the position of its entry.
// A schema is built once (by the application, or by reading an index's meta file), is immutable
// afterwards and is shared by reference counting between the index, writers and readers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/core/result.h"
#include "engine/schema/field_type.h"

namespace vantrel {

// The 0-based position of a field's entry; meaningful only for the schema that issued it.
using Field = uint32_t;

struct FieldEntry {
  std::string name;
  FieldType field_type;

  bool is_indexed() const { return field_type.is_indexed(); }
  bool is_stored() const { return field_type.is_stored(); }
  bool is_fast() const { return field_type.is_fast(); }
  bool has_fieldnorms() const { return field_type.has_fieldnorms(); }

  // `FieldEntry { name: "body", field_type: Str(TextOptions { ... }) }`.
  std::string debug() const;
  friend bool operator==(const FieldEntry&, const FieldEntry&) = default;
};

class Schema {
 public:
  // The entries in field order.
  const std::vector<FieldEntry>& fields() const { return entries_; }
  size_t num_fields() const { return entries_.size(); }

  // The entry of `field`; a handle beyond the entries is a caller bug and panics.
  const FieldEntry& get_field_entry(Field field) const;
  const std::string& get_field_name(Field field) const { return get_field_entry(field).name; }

  // The field with exactly this name (case-sensitive), or FieldNotFound carrying the name.
  Result<Field> get_field(std::string_view name) const;
  std::optional<Field> find_field(std::string_view name) const;

  friend bool operator==(const Schema& a, const Schema& b) { return a.entries_ == b.entries_; }

 private:
  friend class SchemaBuilder;
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  std::vector<FieldEntry> entries_;
  std::unordered_map<std::string, Field, StringHash, std::equal_to<>> names_;
};

using SchemaPtr = std::shared_ptr<const Schema>;

class SchemaBuilder {
 public:
  // Appends the entry and returns its handle. A name the builder already holds is a caller bug:
  // it panics with "Field already exists in schema {name}".
  Field add_field(FieldEntry entry);
  Field add_text_field(std::string name, TextOptions options) {
    return add_field({std::move(name), FieldType::str(std::move(options))});
  }
  bool contains(std::string_view name) const { return schema_.names_.contains(name); }

  SchemaPtr build() &&;

 private:
  Schema schema_;
};

inline Field schema_builder_add_field(SchemaBuilder& builder, FieldEntry entry) {
  return builder.add_field(std::move(entry));
}
inline SchemaPtr schema_builder_build(SchemaBuilder&& builder) {
  return std::move(builder).build();
}
inline Result<Field> lookup_field_by_name(const Schema& schema, std::string_view name) {
  return schema.get_field(name);
}
inline const FieldEntry& schema_field_entry(const Schema& schema, Field field) {
  return schema.get_field_entry(field);
}
inline bool field_type_is_indexed(const FieldEntry& entry) { return entry.is_indexed(); }

// Resolves a user-written "field.json.path": the whole text as a field name (empty path), else,
// trying the unescaped dots from last to first, the text before the dot as a field name, then
// that text with its escapes removed; the first hit gives the field and the text after the dot
// (escapes kept) as the path.
std::optional<std::pair<Field, std::string>> find_field_and_path(const Schema& schema,
                                                                 std::string_view full_name);

}  // namespace vantrel
