// `Searcher`: one consistent, immutable view of an index for searching: the segment readers of
// one commit (with the deletes known at that commit), a document-store reader per segment, the
// schema and the index handle. Queries run on it through `SearcherView`; a hit's `DocAddress`
// (segment ordinal = position in `segment_readers()`) turns back into stored values with
// `fetch_document`. Searchers are built by `create_searcher` (index_reader.h) and shared: any
// number of threads may search and fetch with one searcher at once.
//
// Each searcher carries its `SearcherGeneration`, the (segment id, delete opstamp) pairs it reads,
// tracked in its reader's generation inventory for exactly as long as the searcher lives, so
// warmers (warming.h) can tell which generations are still in use.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/common/inventory.h"
#include "engine/core/result.h"
#include "engine/index/index.h"
#include "engine/index/segment_id.h"
#include "engine/index/segment_reader.h"
#include "engine/query/query.h"
#include "engine/schema/value.h"
#include "engine/store/store_reader.h"

namespace vantrel {

// The segments, in their delete state, that one searcher reads. `std::map` orders the ids by
// their 16 bytes compared as unsigned bytes.
struct SearcherGeneration {
  std::map<SegmentId, std::optional<uint64_t>> segments;
  uint64_t generation_id = 0;

  // The generation of a list of readers: exactly their (segment id, delete opstamp) pairs.
  static SearcherGeneration from_segment_readers(
      std::span<const std::shared_ptr<SegmentReader>> readers, uint64_t generation_id);
};

using GenerationInventory = Inventory<SearcherGeneration>;

class Searcher final : public SearcherView {
 public:
  // `store_readers` holds one reader per segment reader, in the same order; `generation` must be
  // built from the same segment readers.
  Searcher(Index index, std::vector<std::shared_ptr<SegmentReader>> segment_readers,
           std::vector<StoreReader> store_readers,
           std::shared_ptr<const SearcherGeneration> generation);

  const Schema& schema() const override { return *schema_; }
  const SchemaPtr& schema_ptr() const { return schema_; }
  std::span<const std::shared_ptr<SegmentReader>> segment_readers() const override {
    return segment_readers_;
  }
  // The reader of one segment ordinal, which must be below `segment_readers().size()`.
  const SegmentReader& segment_reader(uint32_t segment_ord) const {
    return *segment_readers_.at(segment_ord);
  }
  std::span<const StoreReader> store_readers() const { return store_readers_; }
  const Index& index() const { return index_; }
  const SearcherGeneration& generation() const { return *generation_; }

  // The stored (field, value) pairs of a document, in stored order. Deleted documents still
  // fetch (the store keeps them). An address whose segment ordinal is not one of this
  // searcher's is InvalidArgument.
  Result<VantrelDocument> fetch_document(DocAddress address) const;

 private:
  Index index_;
  SchemaPtr schema_;
  std::vector<std::shared_ptr<SegmentReader>> segment_readers_;
  std::vector<StoreReader> store_readers_;
  std::shared_ptr<const SearcherGeneration> generation_;
};

}  // namespace vantrel
