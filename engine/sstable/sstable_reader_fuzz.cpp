// Feeds arbitrary bytes to the sorted-table reader as a table with byte-range values, the kind
// the column directory uses: opening, bounded and whole streams must end with an error for
// damaged input, never crash or read outside the bytes.
#include <cstddef>
#include <cstdint>

#include "engine/common/file_slice.h"
#include "engine/sstable/sstable_dictionary.h"

namespace {

template <class Kind>
void exercise(const vantrel::FileSlice& slice) {
  using namespace vantrel;
  auto dict = SSTableDictionary<Kind>::open(slice);
  if (!dict) return;
  (void)dict->index().locate_ordinal(3);
  (void)dict->index().block_address(1);
  for (auto [lower, upper] : {std::pair{Bound::unbounded(), Bound::unbounded()},
                              std::pair{Bound::included("b"), Bound::excluded("m")}}) {
    auto stream = dict->range(lower, upper).into_stream();
    if (!stream) continue;
    for (int i = 0; i < 100000 && stream->advance(); ++i) {
      (void)stream->key();
      (void)stream->value();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantrel;
  FileSlice slice(SharedBytes::copy_of(std::span<const uint8_t>(data, size)));
  exercise<RangeSSTable>(slice);
  exercise<VoidSSTable>(slice);
  return 0;
}
