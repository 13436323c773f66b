// Postings recorders: the value a term keeps in the term table while its segment is written.
// Each holds an `ArenaBlockList` in the postings arena plus a few counters (little-endian,
// unaligned, 16, 24 or 20 bytes), and appends VInts as occurrences arrive:
//   BasicRecorder            per doc: doc delta
//   FreqRecorder             per doc: doc delta, then its term frequency once the next doc starts
//   FreqAndPositionRecorder  per doc: doc delta, position + 1 per occurrence, 0 before the next doc
// At finalization `serialize` reads the list back and feeds the field's postings serializer,
// optionally renumbering documents through an old → new table (sorted segments).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/core/result.h"
#include "engine/postings/doc_id.h"
#include "engine/postings/postings_serializer.h"
#include "engine/stacker/arena_block_list.h"
#include "engine/stacker/memory_arena.h"

namespace vantrel {

// Scratch buffers lent from term to term while serialising.
struct RecorderBuffers {
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> deltas;
  struct Doc {
    DocId doc;
    uint32_t term_freq;
    size_t deltas_begin;
  };
  std::vector<Doc> docs;
};

struct BasicRecorder {
  ArenaBlockList stack;
  uint32_t current_doc = 0;

  static constexpr bool kHasTermFreq = false;
  // Records an occurrence of the term in `doc` at `position`; `existing` is the stored value.
  static BasicRecorder record(std::optional<BasicRecorder> existing, DocId doc, uint32_t position,
                              MemoryArena& arena);
  uint32_t term_doc_freq() const { return 0; }
  Result<void> serialize(const MemoryArena& arena, std::span<const DocId> old_to_new,
                         FieldPostingsSerializer& serializer, RecorderBuffers& buffers) const;
};

struct FreqRecorder {
  ArenaBlockList stack;
  uint32_t current_doc = 0;
  uint32_t current_tf = 0;
  uint32_t doc_freq = 0;

  static constexpr bool kHasTermFreq = true;
  static FreqRecorder record(std::optional<FreqRecorder> existing, DocId doc, uint32_t position,
                             MemoryArena& arena);
  uint32_t term_doc_freq() const { return doc_freq; }
  Result<void> serialize(const MemoryArena& arena, std::span<const DocId> old_to_new,
                         FieldPostingsSerializer& serializer, RecorderBuffers& buffers) const;
};

struct FreqAndPositionRecorder {
  ArenaBlockList stack;
  uint32_t current_doc = 0;
  uint32_t doc_freq = 0;

  static constexpr bool kHasTermFreq = true;
  static FreqAndPositionRecorder record(std::optional<FreqAndPositionRecorder> existing, DocId doc,
                                        uint32_t position, MemoryArena& arena);
  uint32_t term_doc_freq() const { return doc_freq; }
  Result<void> serialize(const MemoryArena& arena, std::span<const DocId> old_to_new,
                         FieldPostingsSerializer& serializer, RecorderBuffers& buffers) const;
};

static_assert(sizeof(BasicRecorder) == 16);
static_assert(sizeof(FreqRecorder) == 24);
static_assert(sizeof(FreqAndPositionRecorder) == 20);

}  // namespace vantrel
