// Fuzz target: arbitrary bytes opened as a transducer, then looked up and streamed every way.
// Damaged input must give errors, never a crash or a read out of range.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/fst/fst.h"

using namespace vantrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto fst = Fst::open(SharedBytes::copy_of(std::span<const uint8_t>(data, size)));
  if (!fst) return 0;
  // Keys are capped: a valid transducer can legitimately spell very many keys in few bytes.
  constexpr size_t kMaxSteps = 20000;
  std::vector<std::vector<uint8_t>> seen;
  auto all = fst->stream();
  for (size_t n = 0; n < kMaxSteps && all.advance(); ++n) {
    if (seen.size() < 64) seen.emplace_back(all.key().begin(), all.key().end());
  }
  for (const auto& k : seen) (void)fst->get(k);
  (void)fst->get("a");
  (void)fst->get("");
  auto automaton = std::make_shared<StartsWith>("b");
  std::vector<FstStream> streams;
  streams.push_back(fst->range(Bound::included("b"), Bound::excluded("m"), automaton));
  streams.push_back(fst->range(
      Bound::excluded(seen.empty() ? std::span<const uint8_t>() : std::span(seen.back())),
      Bound::included("zz")));
  for (FstStream& s : streams) {
    for (size_t n = 0; n < kMaxSteps && s.advance(); ++n) {
    }
  }
  std::vector<std::unique_ptr<KeyStream>> parts;
  parts.push_back(std::make_unique<FstStream>(fst->stream()));
  parts.push_back(
      std::make_unique<FstStream>(fst->range(Bound::included("c"), Bound::unbounded())));
  FstStreamUnion u(std::move(parts));
  for (size_t n = 0; n < kMaxSteps && u.advance(); ++n) {
  }
  return 0;
}
