// Opening a `ColumnHandle` (an entry of the column directory): as the typed column of its type,
// or as plain u64 values whatever its type (the stored order-preserving codes, the term ordinals
// of text and byte columns, the compact codes of IP address columns). The column's bytes are read
// on this call, never earlier.
#pragma once

#include "engine/columnar/reader/column.h"
#include "engine/columnar/reader/columnar_reader.h"
#include "engine/common/io_error.h"

namespace vantrel {

IoResult<AnyColumn> open_handle(const ColumnHandle& handle);
IoResult<Column<uint64_t>> open_handle_as_u64(const ColumnHandle& handle);

}  // namespace vantrel
