// `IndexingContext`: the in-memory inverted index of the segment being written. The term table
// maps each term's bytes (field, type, [JSON path id,] value) to its postings recorder; every
// recorder's byte list lives in the postings arena; JSON paths get segment-local ids in the path
// table. One per segment writer, used by its indexing thread only, dropped as a whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/stacker/memory_arena.h"
#include "engine/stacker/shared_arena_hashmap.h"

namespace vantrel {

// JSON path texts to u32 ids in order of first appearance. Paths are ranked by their bytes only
// at finalization; a zero byte in a path is replaced by '0' before the lookup, because that is
// how the path is written into the term dictionary, so equal written paths share one id and
// the ranking matches the written order.
class PathToUnorderedId {
 public:
  uint32_t get_or_allocate_unordered_id(std::string_view path);
  size_t len() const { return paths_.size(); }

  // The paths sorted by bytes: their texts by ordered id, and each unordered id's ordered id.
  std::vector<std::string> ordered_id_to_path() const;
  std::vector<uint32_t> unordered_id_to_ordered_id() const;

  size_t mem_usage() const;

 private:
  std::unordered_map<std::string, uint32_t> ids_;
  std::vector<std::string> paths_;
  std::string scratch_;
};

struct IndexingContext {
  // `table_num_slots` is a power of two, chosen from the writer's memory budget.
  explicit IndexingContext(size_t table_num_slots) : term_index(table_num_slots) {}

  // Term bytes → recorder (its entries in the table's own arena).
  ArenaHashMap term_index;
  // The recorders' block lists.
  MemoryArena arena;
  PathToUnorderedId path_to_unordered_id;

  // Both arenas' pages and the table's slots.
  size_t mem_usage() const { return term_index.mem_usage() + arena.mem_usage(); }
};

}  // namespace vantrel
