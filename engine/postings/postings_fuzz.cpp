// Fuzz target over postings decoding: the input chooses the record options, the doc_freq and
// where the postings bytes end and the positions bytes begin. Whatever the bytes, the cursor must
// give increasing docs below max_doc and end at DOCSET_END, by advance and by seek.
//
// Input: u8 options (field option % 3, requested option / 3 % 3), u16 LE doc_freq, u16 LE
// postings length, then the postings bytes and the positions bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/postings/segment_postings.h"

using namespace vantrel;

namespace {

constexpr DocId kMaxDoc = 100000;

std::optional<SegmentPostings> open(RecordOption field, RecordOption requested, uint32_t doc_freq,
                                    std::span<const uint8_t> postings,
                                    std::span<const uint8_t> positions) {
  auto block = BlockSegmentPostings::open(doc_freq, SharedBytes::copy_of(postings), field,
                                          std::min(requested, field), kMaxDoc);
  if (!block) return std::nullopt;
  std::optional<PositionReader> position_reader;
  if (std::min(requested, field) == RecordOption::WithFreqsAndPositions) {
    auto reader = PositionReader::open(SharedBytes::copy_of(positions));
    if (!reader) return std::nullopt;
    position_reader = std::move(*reader);
  }
  return SegmentPostings(std::move(*block), std::move(position_reader));
}

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const auto field = static_cast<RecordOption>(data[0] % 3);
  const auto requested = static_cast<RecordOption>(data[0] / 3 % 3);
  const uint32_t doc_freq = data[1] | uint32_t{data[2]} << 8;
  const size_t split = data[3] | size_t{data[4]} << 8;
  const std::span<const uint8_t> rest(data + 5, size - 5);
  const size_t postings_len = std::min(split, rest.size());
  const auto postings = rest.first(postings_len);
  const auto positions = rest.subspan(postings_len);

  if (auto cursor = open(field, requested, doc_freq, postings, positions)) {
    std::vector<uint32_t> out;
    DocId prev = 0;
    bool first = true;
    size_t steps = 0;
    for (; cursor->doc() != DOCSET_END; cursor->advance(), ++steps) {
      check(steps <= doc_freq);
      check(cursor->doc() < kMaxDoc && (first || cursor->doc() > prev));
      prev = cursor->doc();
      first = false;
      cursor->positions(out);
    }
    check(cursor->advance() == DOCSET_END);
  }
  if (auto cursor = open(field, requested, doc_freq, postings, positions)) {
    DocId target = 0;
    while (true) {
      const DocId doc = cursor->seek(target);
      if (doc == DOCSET_END) break;
      check(doc >= target && doc < kMaxDoc);
      if (target % 3 == 0) cursor->shallow_seek(doc + 300);
      target = doc + 1 + doc % 257;
    }
  }
  return 0;
}
