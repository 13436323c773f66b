// The operations an index writer hands its indexing worker: a document to add, stamped with the
// writer's next opstamp.
#pragma once

#include <cstdint>

#include "engine/schema/value.h"

namespace vantrel {

// The sequence number of every add, delete and commit of an index writer.
using Opstamp = uint64_t;

struct AddOperation {
  Opstamp opstamp = 0;
  VantrelDocument document;
};

}  // namespace vantrel
