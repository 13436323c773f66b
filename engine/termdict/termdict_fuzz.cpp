// Fuzz target: arbitrary bytes opened as a ".term" section, then every term streamed with its
// term info and looked up again by term and by ordinal.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/termdict/term_dictionary.h"

using namespace vantrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto dict = TermDictionary::open_section(
      FileSlice(SharedBytes::copy_of(std::span<const uint8_t>(data, size))));
  if (!dict) return 0;
  constexpr size_t kMaxSteps = 20000;
  std::vector<std::vector<uint8_t>> seen;
  auto s = dict->stream();
  for (size_t n = 0; n < kMaxSteps && s.advance(); ++n) {
    if (seen.size() < 64) seen.emplace_back(s.key().begin(), s.key().end());
  }
  for (const auto& k : seen) (void)dict->get(k);
  for (uint64_t ord :
       {uint64_t{0}, uint64_t{1}, uint64_t{255}, uint64_t{256}, dict->num_terms(), ~uint64_t{0}}) {
    (void)dict->term_info_from_ord(ord);
  }
  auto ranged = dict->range().gt("a").le("t").into_stream();
  for (size_t n = 0; n < kMaxSteps && ranged.advance(); ++n) {
  }
  return 0;
}
