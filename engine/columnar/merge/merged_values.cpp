// Merged value sources and the dictionary merge of text and byte columns.
#include "engine/columnar/merge/merged_values.h"

#include <fmt/format.h>

#include <algorithm>
#include <queue>
#include <string>

#include "engine/columnar/column_values/u64_serializer.h"
#include "engine/common/endian.h"
#include "engine/common/panic.h"
#include "engine/sstable/sstable_writer.h"

namespace vantrel {
namespace {

// Merged values of a numeric column. Stacked, merged rows keep each source's rows in order, so the
// sources' value lists are just concatenated, read in chunks of 64; shuffled, each merged row's
// values are fetched through its source index. A source without values is skipped in both.
template <class T>
ReplaySource<T> merged_source(std::span<const ColumnIndex> indexes,
                              std::span<const SharedColumnValues<T>> values,
                              const MergedRowOrder& order) {
  if (order.is_stack()) {
    return [values](const ValueSink<T>& sink) {
      T buffer[64];
      // The span of columns is captured as a view, so the column list must outlive every replay.
      for (const SharedColumnValues<T>& column : values) {
        if (!column) continue;
        const uint32_t n = column->num_values();
        for (uint32_t at = 0; at < n; at += 64) {
          const uint32_t len = std::min<uint32_t>(64, n - at);
          column->values_from(at, std::span<T>(buffer, len));
          for (uint32_t k = 0; k < len; ++k) sink(buffer[k]);
        }
      }
    };
  }
  const MergedRowOrder::Shuffled& shuffled = order.as_shuffled();
  return [indexes, values, &shuffled](const ValueSink<T>& sink) {
    for (const RowAddress& address : shuffled.new_to_old_rows) {
      VANTREL_ASSERT(address.segment_ord < indexes.size() && address.segment_ord < values.size(),
                     "index out of bounds");
      const SharedColumnValues<T>& column = values[address.segment_ord];
      if (!column) continue;
      const PositionRange range =
          indexes[address.segment_ord].value_range(address.row_id).clamp_to(column->num_values());
      for (uint32_t p = range.start; p < range.end; ++p) sink(column->value_at(p));
    }
  };
}

IoError ordinal_past_dictionary(uint64_t ordinal, uint64_t num_terms) {
  return IoError::invalid_data(fmt::format(
      "Term ordinal {} lies past the {} terms of its column's dictionary", ordinal, num_terms));
}

// The k-way union of the sources' dictionaries, in key order. Each step gives one key and the
// (source, term ordinal) pairs that hold it, in increasing source order.
class TermMerger {
 public:
  explicit TermMerger(std::vector<std::optional<SSTableStreamer<VoidSSTable>>> streams)
      : streams_(std::move(streams)) {
    // Before the first advance every source is current, so the first advance starts them all.
    for (uint32_t s = 0; s < streams_.size(); ++s) {
      if (streams_[s]) current_.push_back(s);
    }
  }

  // Copying is removed because the heap's comparator holds this object's address.
  TermMerger(const TermMerger&) = delete;
  TermMerger& operator=(const TermMerger&) = delete;

  // False at the end and on a read error of a source (see `error`).
  bool advance() {
    // Only the sources that held the last key are advanced; the others still sit in the heap at
    // their unconsumed key. An exhausted source is dropped; a failed one stops the merge with its
    // error.
    for (uint32_t s : current_) {
      if (streams_[s]->advance()) {
        heap_.push(s);
      } else if (streams_[s]->error()) {
        error_ = streams_[s]->error();
        return false;
      }
    }
    current_.clear();
    if (heap_.empty()) return false;
    current_.push_back(heap_.top());
    heap_.pop();
    // Pops every other source at the same key, so each holder is reported once for it; ties come
    // out in source order.
    while (!heap_.empty() && std::ranges::equal(key_of(heap_.top()), key())) {
      current_.push_back(heap_.top());
      heap_.pop();
    }
    return true;
  }

  // Read only after advance returned true.
  std::span<const uint8_t> key() const { return key_of(current_.front()); }
  // The sources holding the current key, in increasing order.
  const std::vector<uint32_t>& sources() const { return current_; }
  uint64_t term_ordinal(uint32_t source) const { return streams_[source]->term_ordinal(); }
  const std::optional<IoError>& error() const { return error_; }

 private:
  std::span<const uint8_t> key_of(uint32_t s) const { return streams_[s]->key(); }

  struct Greater {
    const TermMerger* merger;
    // The heap's top is the smallest (key, source).
    bool operator()(uint32_t a, uint32_t b) const {
      const auto ka = merger->key_of(a);
      const auto kb = merger->key_of(b);
      // Equal keys order by source, the lower one on top, so sources() stays increasing; otherwise
      // a sits below b when b's key is smaller.
      if (std::ranges::equal(ka, kb)) return a > b;
      return std::lexicographical_compare(kb.begin(), kb.end(), ka.begin(), ka.end());
    }
  };

  std::vector<std::optional<SSTableStreamer<VoidSSTable>>> streams_;
  std::vector<uint32_t> current_;
  std::priority_queue<uint32_t, std::vector<uint32_t>, Greater> heap_{Greater{this}};
  std::optional<IoError> error_;
};

// The terms of a source that its alive rows use, by term ordinal. Sized by the ordinals met,
// never by the term count a damaged dictionary may claim.
IoResult<std::vector<bool>> alive_terms_of(const DictionaryColumn& column,
                                           const ReadOnlyBitSet& alive) {
  // Example: alive rows using ordinals 3 and 1 give {false, true, false, true}; an ordinal at or
  // past num_terms fails the column.
  const uint64_t num_terms = column.num_terms();
  std::vector<bool> terms;
  const ColumnValues<uint64_t>& ords = *column.ords.values;
  auto it = alive.iter();
  while (auto row = it.next()) {
    const PositionRange range = column.ords.value_range(*row);
    for (uint32_t p = range.start; p < range.end; ++p) {
      const uint64_t ord = ords.value_at(p);
      if (ord >= num_terms) return IoFail(ordinal_past_dictionary(ord, num_terms));
      if (ord >= terms.size()) terms.resize(static_cast<size_t>(ord) + 1, false);
      terms[static_cast<size_t>(ord)] = true;
    }
  }
  return terms;
}

}  // namespace

ReplaySource<uint64_t> merged_value_source(std::span<const ColumnIndex> indexes,
                                           std::span<const SharedColumnValues<uint64_t>> values,
                                           const MergedRowOrder& order) {
  return merged_source<uint64_t>(indexes, values, order);
}

ReplaySource<u128> merged_value_source(std::span<const ColumnIndex> indexes,
                                       std::span<const SharedColumnValues<u128>> values,
                                       const MergedRowOrder& order) {
  return merged_source<u128>(indexes, values, order);
}

// Writes one dictionary column: the merged dictionary, then the merged index, then the remapped
// ordinals, then a footer of the index length and dictionary length as 32-bit little-endian words.
// Terms no surviving row uses are left out of the dictionary.
IoResult<void> merge_dict_column(const ColumnIndexSource& index_to_write,
                                 std::span<const DictionaryColumn* const> columns,
                                 const MergedRowOrder& order, Write& output) {
  // One remap list per source: old term ordinal -> new one. It grows as the source's terms are
  // streamed (ordinals come in order), so a damaged term count allocates nothing.
  std::vector<std::vector<uint64_t>> remap(columns.size());
  std::vector<std::optional<SSTableStreamer<VoidSSTable>>> streams(columns.size());
  for (size_t s = 0; s < columns.size(); ++s) {
    const DictionaryColumn* column = columns[s];
    // Null sources and those with no term get no stream; their remap list stays empty.
    if (!column || column->num_terms() == 0) continue;
    auto stream = column->dictionary->stream().into_stream();
    if (!stream) return IoFail(stream.error());
    streams[s].emplace(std::move(*stream));
  }

  std::vector<std::optional<std::vector<bool>>> alive_terms(columns.size());
  // Stacked merges keep every row, so every term stays; shuffled ones learn, for each source with
  // an alive set, which terms its alive rows use.
  if (!order.is_stack()) {
    const auto& alive_rows = order.as_shuffled().alive_rows;
    VANTREL_ASSERT(alive_rows.size() == columns.size(),
                   "assertion `left == right` failed: alive_rows.len() == bytes_columns.len()");
    for (size_t s = 0; s < columns.size(); ++s) {
      if (!columns[s] || !alive_rows[s]) continue;
      auto terms = alive_terms_of(*columns[s], *alive_rows[s]);
      if (!terms) return IoFail(terms.error());
      alive_terms[s] = std::move(*terms);
    }
  }

  CountingWriter counted(output);
  {
    // The scope finishes and closes the dictionary writer before the byte count is read, so the
    // count covers all of it.
    SSTableWriter<VoidSSTable> dictionary(counted);
    TermMerger merger(std::move(streams));
    uint64_t new_ordinal = 0;
    while (merger.advance()) {
      bool alive = false;
      for (uint32_t s : merger.sources()) {
        const uint64_t old = merger.term_ordinal(s);
        // A source's ordinals must arrive as 0, 1, 2, and so on, so each one lands at the next
        // remap slot.
        if (old != remap[s].size()) return IoFail(ordinal_past_dictionary(old, remap[s].size()));
        const auto& used = alive_terms[s];
        // A term survives if any holding source has no alive set or has an alive row using it.
        // Example: source 0 holds a and b with only b used, source 1 holds b and c with no set: a
        // is dropped, b becomes 0 for both, c becomes 1.
        if (!used || (old < used->size() && (*used)[static_cast<size_t>(old)])) alive = true;
      }
      // A dead term keeps the new ordinal 0: no surviving row refers to it.
      for (uint32_t s : merger.sources()) remap[s].push_back(alive ? new_ordinal : 0);
      if (!alive) continue;
      if (auto r = dictionary.insert(merger.key()); !r) return r;
      ++new_ordinal;
    }
    // advance also returns false on a read error, so the loop's end is checked here.
    if (merger.error()) return IoFail(*merger.error());
    if (auto r = dictionary.finish(); !r) return r;
  }
  // Only the dictionary went through the counter; the index and the values are written straight to
  // output.
  const uint64_t dictionary_len = counted.written_bytes();

  auto index_len = serialize_column_index(index_to_write, output);
  if (!index_len) return IoFail(index_len.error());

  // The ordinals through the remap. An ordinal past its dictionary cannot be reported from inside
  // the replay; it is remembered and fails the column afterwards.
  std::optional<IoError> bad_ordinal;
  ReplaySource<uint64_t> remapped;
  // Captures remap and bad_ordinal by reference; both are locals that stay alive through
  // serialize_u64_values below.
  auto remap_one = [&remap, &bad_ordinal](size_t s, uint64_t old) -> uint64_t {
    if (old < remap[s].size()) return remap[s][old];
    if (!bad_ordinal) bad_ordinal = ordinal_past_dictionary(old, remap[s].size());
    return 0;
  };
  // Stacked, all ordinals of each source are concatenated, matching the stacked row order;
  // shuffled, each merged row's ordinals are read through its source's index.
  if (order.is_stack()) {
    remapped = [columns, remap_one](const ValueSink<uint64_t>& sink) {
      uint64_t buffer[64];
      for (size_t s = 0; s < columns.size(); ++s) {
        if (!columns[s]) continue;
        const ColumnValues<uint64_t>& ords = *columns[s]->ords.values;
        const uint32_t n = ords.num_values();
        for (uint32_t at = 0; at < n; at += 64) {
          const uint32_t len = std::min<uint32_t>(64, n - at);
          ords.values_from(at, std::span<uint64_t>(buffer, len));
          for (uint32_t k = 0; k < len; ++k) sink(remap_one(s, buffer[k]));
        }
      }
    };
  } else {
    const MergedRowOrder::Shuffled& shuffled = order.as_shuffled();
    remapped = [columns, remap_one, &shuffled](const ValueSink<uint64_t>& sink) {
      for (const RowAddress& address : shuffled.new_to_old_rows) {
        VANTREL_ASSERT(address.segment_ord < columns.size(), "index out of bounds");
        const DictionaryColumn* column = columns[address.segment_ord];
        if (!column) continue;
        const PositionRange range = column->ords.value_range(address.row_id);
        for (uint32_t p = range.start; p < range.end; ++p) {
          sink(remap_one(address.segment_ord, column->ords.values->value_at(p)));
        }
      }
    };
  }
  if (auto r = serialize_u64_values(remapped, kColumnValuesCodecs, output); !r) return r;
  // The values are already written by now; the column still fails as a whole.
  if (bad_ordinal) return IoFail(*bad_ordinal);

  uint8_t words[8];
  write_le<uint32_t>(*index_len, words);
  write_le<uint32_t>(static_cast<uint32_t>(dictionary_len), words + 4);
  return output.write_all(std::span<const uint8_t>(words, 8));
}

}  // namespace vantrel
