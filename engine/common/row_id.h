// `RowId`: the number of a row inside a segment. Rows are the segment's documents in document
// order, so a row id and a document id of the same segment are the same number; the column store
// speaks of rows, the postings of documents.
#pragma once

#include <cstdint>

namespace vantrel {

using RowId = uint32_t;

}  // namespace vantrel
