// Postings read speed: decoding whole doc-id blocks with the deltas undone (through the block
// postings, so skip entries and checks are included), the doc-at-a-time `advance`, and `seek`
// with targets spread over the term. Integers per second are reported as items.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "engine/common/writer.h"
#include "engine/postings/inverted_index_reader.h"
#include "engine/postings/postings_serializer.h"

namespace {

using namespace vantrel;

constexpr DocId kMaxDoc = 20'000'000;

struct Field {
  std::shared_ptr<InvertedIndexReader> reader;
  TermInfo info;
  std::vector<DocId> docs;
};

// One term over `num_docs` documents with gaps of 1 to `max_gap` and term frequencies 1 or 2,
// written without positions and reopened.
Field make_field(size_t num_docs, uint32_t max_gap, RecordOption option) {
  std::mt19937 rng(42);
  Field field;
  DocId doc = 0;
  for (size_t i = 0; i < num_docs; ++i) {
    field.docs.push_back(doc);
    doc += 1 + rng() % max_gap;
  }
  std::vector<uint8_t> terms, postings(8, 0);
  VecWriter t(terms), p(postings);
  {
    FieldPostingsSerializer s(t, p, nullptr, option, 0, std::nullopt);
    const uint8_t key[] = {'t'};
    (void)s.new_term(key, static_cast<uint32_t>(num_docs), true);
    for (DocId d : field.docs) s.write_doc(d, 1 + d % 3 / 2, {});
    (void)s.close();
  }
  // The 8 bytes already in `postings` stand for the token count.
  field.reader = *InvertedIndexReader::open(FileSlice(SharedBytes::from_vector(terms)),
                                            FileSlice(SharedBytes::from_vector(postings)),
                                            FileSlice::empty(), option, kMaxDoc);
  const uint8_t key[] = {'t'};
  field.info = **field.reader->get_term_info(key);
  return field;
}

const Field& basic_field() {
  static const Field kField = make_field(2'000'000, 8, RecordOption::Basic);
  return kField;
}
const Field& freq_field() {
  static const Field kField = make_field(2'000'000, 8, RecordOption::WithFreqs);
  return kField;
}

// Whole blocks: doc ids (and frequencies when read) 128 at a time.
void BM_DecodeBlocks(benchmark::State& state) {
  const Field& field = state.range(0) ? freq_field() : basic_field();
  const RecordOption requested = state.range(0) ? RecordOption::WithFreqs : RecordOption::Basic;
  uint64_t ints = 0;
  for (auto _ : state) {
    auto block = *field.reader->read_block_postings_from_terminfo(field.info, requested);
    while (block.block_len() != 0) {
      benchmark::DoNotOptimize(block.docs().data());
      ints += block.block_len();
      block.advance();
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(ints));
}
BENCHMARK(BM_DecodeBlocks)->Arg(0)->Arg(1)->ArgNames({"freqs"});

void BM_Advance(benchmark::State& state) {
  const Field& field = freq_field();
  uint64_t docs = 0;
  for (auto _ : state) {
    auto postings = *field.reader->read_postings_from_terminfo(field.info, RecordOption::WithFreqs);
    uint64_t sum = 0;
    for (DocId d = postings.doc(); d != DOCSET_END; d = postings.advance())
      sum += postings.term_freq();
    benchmark::DoNotOptimize(sum);
    docs += field.docs.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(docs));
}
BENCHMARK(BM_Advance);

// Seeks with targets `stride` docs apart on average.
void BM_Seek(benchmark::State& state) {
  const Field& field = freq_field();
  const auto stride = static_cast<size_t>(state.range(0));
  std::vector<DocId> targets;
  for (size_t i = stride / 2; i < field.docs.size(); i += stride)
    targets.push_back(field.docs[i] - 1);
  uint64_t seeks = 0;
  for (auto _ : state) {
    auto postings = *field.reader->read_postings_from_terminfo(field.info, RecordOption::WithFreqs);
    for (DocId target : targets) benchmark::DoNotOptimize(postings.seek(target));
    seeks += targets.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(seeks));
}
BENCHMARK(BM_Seek)->Arg(10)->Arg(100)->Arg(1000)->ArgNames({"stride"});

}  // namespace

BENCHMARK_MAIN();
