/*
 * Gives `FirstValueView` its row count by index kind: zero for Empty, the wrapped values' count
 * for Full, and the index's rows for Optional and Multivalued.
 */
#include "engine/columnar/column_values/views.h"

namespace vantrel {

uint32_t FirstValueView::num_values() const {
  switch (index_.kind()) {
    case ColumnIndex::Kind::Empty:
      return 0;
    case ColumnIndex::Kind::Full:
      return values_->num_values();
    case ColumnIndex::Kind::Optional:
      return index_.as_optional().num_rows();
    case ColumnIndex::Kind::Multivalued:
      return index_.as_multivalued().num_rows();
  }
  return 0;
}

}  // namespace vantrel
