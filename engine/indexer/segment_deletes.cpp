// Deletes applied to segments: the in-memory alive set of a freshly written segment and the
// deletes files written when an entry is brought up to a commit or merge opstamp.
#include "engine/indexer/segment_deletes.h"

#include <algorithm>
#include <vector>

#include "engine/common/endian.h"
#include "engine/common/panic.h"
#include "engine/index/segment_reader.h"

namespace vantrel {

namespace {

// Runs `operation` over the segment and clears the bit of every matching document. With document
// opstamps, a document added at or after the delete's opstamp survives it. True when some
// document matched the delete (even one that was already deleted).
Result<bool> remove_matching_documents(const DeleteOperation& operation,
                                       const SegmentReader& reader, BitSet& alive,
                                       const std::span<const Opstamp>* doc_opstamps) {
  bool matched = false;
  const Opstamp delete_opstamp = operation.opstamp;
  auto visited = operation.target->for_each_unscored(reader, [&](std::span<const DocId> docs) {
    for (DocId doc : docs) {
      // Damaged postings may name documents the segment does not have: they delete nothing.
      if (doc >= alive.max_value()) continue;
      if (doc_opstamps != nullptr && doc < doc_opstamps->size() &&
          (*doc_opstamps)[doc] >= delete_opstamp) {
        continue;
      }
      alive.remove(doc);
      matched = true;
    }
  });
  if (!visited) return Error(std::move(visited.error()));
  return matched;
}

// The alive words of a deletes file as the segment reader sees them: a document past the file's
// words or its document count reads as deleted, so the intersection never revives one.
std::vector<uint64_t> alive_words_of(const AliveBitSet& file_alive, size_t num_words) {
  std::vector<uint64_t> mask(num_words, 0);
  const SharedBytes& bytes = file_alive.words();
  const size_t file_words = std::min(num_words, bytes.len() / 8);
  for (size_t i = 0; i < file_words; ++i) mask[i] = read_le<uint64_t>(bytes.data() + 8 * i);
  const uint64_t limit = file_alive.max_value();
  for (size_t i = 0; i < file_words; ++i) {
    const uint64_t first = 64 * static_cast<uint64_t>(i);
    if (limit <= first) {
      mask[i] = 0;
    } else if (limit - first < 64) {
      mask[i] &= (uint64_t{1} << (limit - first)) - 1;
    }
  }
  return mask;
}

Result<void> write_deletes_file(const Segment& segment, const BitSet& alive) {
  auto handle = segment.open_write(SegmentComponent::Delete);
  if (!handle) return Error(std::move(handle.error()));
  std::vector<uint8_t> body;
  body.reserve(4 + alive.words().size() * 8);
  append_le<uint32_t>(alive.max_value(), body);
  for (uint64_t word : alive.words()) append_le(word, body);
  VANTREL_TRY(from_io(handle->write_all(body)));
  VANTREL_TRY(from_io(handle->flush()));
  VANTREL_TRY(from_io(handle->terminate()));
  return {};
}

// The entry's kept reader when it still reads the segment as `segment` records it, else a newly
// opened one, which the entry then keeps.
Result<std::shared_ptr<SegmentReader>> entry_reader(const Segment& segment, SegmentEntry& entry) {
  const SegmentMeta& meta = segment.meta;
  if (entry.reader && entry.reader->segment_id() == meta.id() &&
      entry.reader->max_doc() == meta.max_doc() &&
      entry.reader->delete_opstamp().has_value() == meta.deletes().has_value() &&
      (!meta.deletes() || *entry.reader->delete_opstamp() == meta.deletes()->opstamp)) {
    return entry.reader;
  }
  auto opened = open_segment_reader(segment);
  if (!opened) return Error(std::move(opened.error()));
  entry.reader = *opened;
  return std::move(*opened);
}

}  // namespace

void segment_with_max_doc(Segment& segment, uint32_t max_doc) {
  // A segment is given its size once, while its record is still the empty one it was made with.
  VANTREL_ASSERT(segment.meta.max_doc() == 0, "a segment's document count is set only once");
  VANTREL_ASSERT(!segment.meta.deletes(), "a fresh segment has no deletes");
  segment.meta = segment.meta.with_max_doc(max_doc);
}

Result<std::optional<BitSet>> apply_deletes_to_segment(const Segment& segment, DeleteCursor& cursor,
                                                       std::span<const Opstamp> doc_opstamps) {
  const DeleteOperation* operation = cursor.current();
  if (operation == nullptr || doc_opstamps.empty()) return std::nullopt;
  const Opstamp limit = *std::max_element(doc_opstamps.begin(), doc_opstamps.end());
  // Every pending delete came after the newest document: nothing to open the segment for.
  if (operation->opstamp > limit) return std::nullopt;

  auto reader = open_segment_reader(segment);
  if (!reader) return Error(std::move(reader.error()));
  BitSet alive = BitSet::full((*reader)->max_doc());
  bool deleted_any = false;
  for (; operation != nullptr && operation->opstamp <= limit; operation = cursor.current()) {
    auto matched = remove_matching_documents(*operation, **reader, alive, &doc_opstamps);
    if (!matched) return Error(std::move(matched.error()));
    deleted_any = deleted_any || *matched;
    cursor.advance();
  }
  if (!deleted_any) return std::nullopt;
  return alive;
}

Result<void> advance_segment_deletes(const Segment& segment, SegmentEntry& entry, Opstamp target,
                                     TargetBound bound) {
  if (entry.meta.deletes() && entry.meta.deletes()->opstamp == target) return {};
  auto reached = [&](const DeleteOperation* operation) {
    return operation != nullptr && (bound == TargetBound::AtMost ? operation->opstamp <= target
                                                                 : operation->opstamp < target);
  };
  if (!entry.alive_bitset) {
    // Nothing in memory and nothing to apply up to the target: the segment is not opened.
    if (!reached(entry.delete_cursor.current())) return {};
  }

  auto opened = entry_reader(segment, entry);
  if (!opened) return Error(std::move(opened.error()));
  const SegmentReader& reader = **opened;
  const uint32_t max_doc = reader.max_doc();

  BitSet alive = entry.alive_bitset ? *entry.alive_bitset : BitSet::full(max_doc);
  VANTREL_ASSERT(alive.max_value() == max_doc,
                 "an entry's alive set must cover exactly its segment's documents");
  const uint32_t deleted_before = entry.meta.num_deleted_docs();

  // Every document of the segment predates every operation still pending on the entry's cursor,
  // so document opstamps are not needed here.
  for (const DeleteOperation* operation = entry.delete_cursor.current(); reached(operation);
       operation = entry.delete_cursor.current()) {
    auto matched = remove_matching_documents(*operation, reader, alive, nullptr);
    if (!matched) return Error(std::move(matched.error()));
    entry.delete_cursor.advance();
  }

  if (reader.alive_bitset()) {
    alive.intersect_words(alive_words_of(*reader.alive_bitset(), alive.words().size()));
  }

  VANTREL_ASSERT(alive.len() <= max_doc, "There cannot be more deleted docs than there are docs.");
  const uint32_t deleted_now = max_doc - alive.len();
  if (deleted_now <= deleted_before) {
    entry.meta = segment.meta;
    return {};
  }

  Segment renewed = segment_of(segment.index, segment.meta.with_delete_meta(deleted_now, target));
  VANTREL_TRY(write_deletes_file(renewed, alive));
  entry.meta = renewed.meta;
  entry.reader.reset();  // it reads the previous deletes file
  return {};
}

}  // namespace vantrel
