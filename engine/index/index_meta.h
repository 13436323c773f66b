// The index meta file "meta.json": the one record of the index's last commit (settings, the
// committed segments, the schema, the commit opstamp and an optional payload). It is written whole
// and atomically at creation and at every commit, and read when an index is opened and when a
// searcher is built on the latest commit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/common/json.h"
#include "engine/core/result.h"
#include "engine/directory/directory.h"
#include "engine/index/segment_meta.h"
#include "engine/schema/schema.h"

namespace vantrel {

enum class SortOrder : uint8_t { Asc = 0, Desc = 1 };

struct IndexSortByField {
  std::string field;
  SortOrder order = SortOrder::Asc;
  friend bool operator==(const IndexSortByField&, const IndexSortByField&) = default;
};

// The document store's block compression ("none", "lz4").
enum class Compressor : uint8_t { None = 0, Lz4 = 1 };
const char* compressor_json_name(Compressor c);

struct IndexSettings {
  std::optional<IndexSortByField> sort_by_field;
  Compressor docstore_compression = Compressor::Lz4;
  bool docstore_compress_dedicated_thread = true;
  size_t docstore_blocksize = 16384;
  friend bool operator==(const IndexSettings&, const IndexSettings&) = default;
};

struct IndexMeta {
  IndexSettings index_settings;
  std::vector<SegmentMeta> segments;
  SchemaPtr schema;
  uint64_t opstamp = 0;
  std::optional<std::string> payload;
};

// "meta.json".
const std::string& meta_file_path();

// Writes the top-level object, pretty, without a trailing line feed.
void serialize_index_meta(const IndexMeta& meta, JsonWriter& writer);
// The whole file content: the pretty JSON and one line feed.
std::string index_meta_file_content(const IndexMeta& meta);

// Reads "meta.json" through `directory` and registers each segment entry in `inventory`. A failed
// read registers nothing.
Result<IndexMeta> read_meta_file(const Directory& directory,
                                 const std::shared_ptr<SegmentInventory>& inventory);
// Parses a meta file's text; the segments are registered in `inventory` only on success.
Result<IndexMeta> parse_index_meta(std::string_view text,
                                   const std::shared_ptr<SegmentInventory>& inventory);

// Syncs the folder, replaces "meta.json" atomically, and syncs the folder again so that the new
// entry survives a power loss before garbage collection removes the files the old one named.
Result<void> write_meta_file(const IndexMeta& meta, const Directory& directory);

}  // namespace vantrel
