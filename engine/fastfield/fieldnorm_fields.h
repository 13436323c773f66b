// `fieldnorm_fields`: the fields of a schema that keep field norms (one byte per document holding
// the field's length in tokens). The segment writer gives its field-norm writer one buffer for
// each listed field, and a merge writes merged norms for exactly these fields, so both take the
// list from here. Whether a field is fast plays no part.
#pragma once

#include <vector>

#include "engine/schema/schema.h"

namespace vantrel {

// Field ids in field order: text fields with indexing options whose `fieldnorms` flag is set;
// numeric, bool, date, bytes and IP address fields with both `indexed` and `fieldnorms`; never
// facets or JSON objects.
std::vector<Field> fieldnorm_fields(const Schema& schema);

}  // namespace vantrel
