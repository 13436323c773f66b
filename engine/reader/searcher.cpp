/*
 * Records each generation's segments as pairs of segment id and delete opstamp. The `Searcher`
 * constructor panics unless its segments and store readers agree with that record.
 * `fetch_document` reads and decodes one stored document by its address.
 */
#include "engine/reader/searcher.h"

#include <string>
#include <utility>

#include "engine/common/panic.h"
#include "engine/schema/stored_document.h"

namespace vantrel {

SearcherGeneration SearcherGeneration::from_segment_readers(
    std::span<const std::shared_ptr<SegmentReader>> readers, uint64_t generation_id) {
  SearcherGeneration generation;
  generation.generation_id = generation_id;
  for (const auto& reader : readers) {
    generation.segments.emplace(reader->segment_id(), reader->delete_opstamp());
  }
  return generation;
}

Searcher::Searcher(Index index, std::vector<std::shared_ptr<SegmentReader>> segment_readers,
                   std::vector<StoreReader> store_readers,
                   std::shared_ptr<const SearcherGeneration> generation)
    : index_(std::move(index)),
      schema_(index_.schema()),
      segment_readers_(std::move(segment_readers)),
      store_readers_(std::move(store_readers)),
      generation_(std::move(generation)) {
  if (store_readers_.size() != segment_readers_.size()) {
    panic("one store reader per segment reader");
  }
  // The record is rebuilt with id 0 because only the segment pairs are compared; the generation's
  // own id may be any number.
  const auto expected = SearcherGeneration::from_segment_readers(segment_readers_, 0).segments;
  if (expected != generation_->segments) {
    panic("Set of segments referenced by this Searcher and its SearcherGeneration must match");
  }
}

Result<VantrelDocument> Searcher::fetch_document(DocAddress address) const {
  // Only the segment ordinal is checked here. For example, ordinal 2 on a searcher with 2 segments
  // is rejected. The doc id is passed on to the store reader.
  if (address.segment_ord >= store_readers_.size()) {
    return Error(
        VantrelError::invalid_argument(address.debug() + " is outside this searcher, which has " +
                                       std::to_string(store_readers_.size()) + " segments"));
  }
  auto bytes = store_readers_[address.segment_ord].read_stored_doc_bytes(address.doc_id);
  if (!bytes) return Error(std::move(bytes.error()));
  // The decoder checks the value count against the bytes left before it reserves anything.
  auto doc = deserialize_stored_document(bytes->span());
  // Read errors pass through unchanged; only decoding failures are wrapped as deserialize errors.
  if (!doc) return Error(VantrelError::deserialize_error(std::move(doc.error())));
  return std::move(*doc);
}

}  // namespace vantrel
