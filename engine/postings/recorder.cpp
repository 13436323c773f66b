// Postings recorders: recording occurrences and reading them back; see recorder.h.
#include "engine/postings/recorder.h"

#include <algorithm>

#include "engine/common/panic.h"

namespace vantrel {

namespace {

// The lists were written by this process, so a VInt running off the end is a bug.
uint32_t take_vint(std::span<const uint8_t>& in) {
  // Little-endian 7-bit groups; a set top bit marks the last byte, e.g. 0x05 0x81 reads 5 + 1·128
  // = 133; at most five bytes are read.
  uint32_t value = 0;
  for (int shift = 0; shift < 35 && !in.empty(); shift += 7) {
    const uint8_t b = in.front();
    in = in.subspan(1);
    value |= static_cast<uint32_t>(b & 0x7F) << shift;
    if (b & 0x80) return value;
  }
  // Reached when the input ends, or five bytes pass, with no final byte.
  panic("Corrupted data. Invalid VInt 32");
}

// Writes the collected documents of a term, renumbered and sorted by new id when a table is
// given, in read order otherwise.
void write_collected(std::span<const DocId> old_to_new, FieldPostingsSerializer& serializer,
                     RecorderBuffers& buffers) {
  // Renumbering can change the order, so docs are sorted by new id; each keeps its `deltas_begin`,
  // so its positions travel with it.
  if (!old_to_new.empty()) {
    for (auto& d : buffers.docs) d.doc = old_to_new[d.doc];
    std::sort(buffers.docs.begin(), buffers.docs.end(),
              [](const auto& a, const auto& b) { return a.doc < b.doc; });
  }
  const std::span<const uint32_t> all(buffers.deltas);
  for (const auto& d : buffers.docs) {
    // Only the positions recorder fills `deltas`; with the others no positions are sent, whatever
    // the frequency.
    const size_t n = buffers.deltas.empty() ? 0 : d.term_freq;
    serializer.write_doc(d.doc, d.term_freq, all.subspan(d.deltas_begin, n));
  }
}

void read_list(const ArenaBlockList& stack, const MemoryArena& arena, RecorderBuffers& buffers) {
  // Clears all buffers, so one `RecorderBuffers` can serve term after term.
  buffers.bytes.clear();
  buffers.deltas.clear();
  buffers.docs.clear();
  stack.read_block_list(arena, buffers.bytes);
}

}  // namespace

BasicRecorder BasicRecorder::record(std::optional<BasicRecorder> existing, DocId doc,
                                    uint32_t /*position*/, MemoryArena& arena) {
  // List layout: document deltas only; a repeat of the current document writes nothing.
  BasicRecorder r = existing.value_or(BasicRecorder{});
  // The first document is always written, as a delta from the fresh recorder's `current_doc`.
  if (!existing || doc != r.current_doc) {
    r.stack.block_list_write_vint(arena, doc - r.current_doc);
    r.current_doc = doc;
  }
  return r;
}

Result<void> BasicRecorder::serialize(const MemoryArena& arena, std::span<const DocId> old_to_new,
                                      FieldPostingsSerializer& serializer,
                                      RecorderBuffers& buffers) const {
  read_list(stack, arena, buffers);
  std::span<const uint8_t> in(buffers.bytes);
  DocId doc = 0;
  // Each VInt is a delta from the previous document; the frequency is left 0.
  while (!in.empty()) {
    doc += take_vint(in);
    buffers.docs.push_back({doc, 0, 0});
  }
  write_collected(old_to_new, serializer, buffers);
  return {};
}

FreqRecorder FreqRecorder::record(std::optional<FreqRecorder> existing, DocId doc,
                                  uint32_t /*position*/, MemoryArena& arena) {
  // List layout: first doc, then for each later doc the previous doc's frequency and the doc
  // delta; the last frequency stays in `current_tf`.
  if (!existing) {
    FreqRecorder r;
    r.stack.block_list_write_vint(arena, doc);
    r.current_doc = doc;
    r.doc_freq = 1;
    r.current_tf = 1;
    return r;
  }
  FreqRecorder r = *existing;
  if (doc == r.current_doc) {
    ++r.current_tf;
  } else {
    // A document's frequency is written only once the next document arrives.
    r.stack.block_list_write_vint(arena, r.current_tf);
    r.stack.block_list_write_vint(arena, doc - r.current_doc);
    ++r.doc_freq;
    r.current_doc = doc;
    r.current_tf = 1;
  }
  return r;
}

Result<void> FreqRecorder::serialize(const MemoryArena& arena, std::span<const DocId> old_to_new,
                                     FieldPostingsSerializer& serializer,
                                     RecorderBuffers& buffers) const {
  read_list(stack, arena, buffers);
  std::span<const uint8_t> in(buffers.bytes);
  DocId doc = 0;
  while (!in.empty()) {
    doc += take_vint(in);
    // The current document's frequency is still in the recorder.
    const uint32_t tf = in.empty() ? current_tf : take_vint(in);
    buffers.docs.push_back({doc, tf, 0});
  }
  write_collected(old_to_new, serializer, buffers);
  return {};
}

FreqAndPositionRecorder FreqAndPositionRecorder::record(
    std::optional<FreqAndPositionRecorder> existing, DocId doc, uint32_t position,
    MemoryArena& arena) {
  FreqAndPositionRecorder r;
  // List layout: doc, positions each plus one, and before each later doc a 0 closing the previous
  // doc's positions.
  if (!existing) {
    r.stack.block_list_write_vint(arena, doc);
    r.current_doc = doc;
    r.doc_freq = 1;
  } else {
    r = *existing;
    if (doc != r.current_doc) {
      r.stack.block_list_write_vint(arena, 0);
      r.stack.block_list_write_vint(arena, doc - r.current_doc);
      ++r.doc_freq;
      r.current_doc = doc;
    }
  }
  // Plus one keeps position 0 distinct from the 0 separator.
  r.stack.block_list_write_vint(arena, position + 1);
  return r;
}

Result<void> FreqAndPositionRecorder::serialize(const MemoryArena& arena,
                                                std::span<const DocId> old_to_new,
                                                FieldPostingsSerializer& serializer,
                                                RecorderBuffers& buffers) const {
  read_list(stack, arena, buffers);
  std::span<const uint8_t> in(buffers.bytes);
  DocId doc = 0;
  while (!in.empty()) {
    doc += take_vint(in);
    const size_t begin = buffers.deltas.size();
    // Starting from 1 undoes the plus one, so the first delta is the first position itself; e.g.
    // stored 1, 4 give deltas 0, 3.
    uint32_t prev = 1;
    while (!in.empty()) {
      const uint32_t value = take_vint(in);
      // End of this document's positions; the last document has no 0 and ends with the input.
      if (value == 0) break;
      buffers.deltas.push_back(value - prev);
      prev = value;
    }
    // The frequency is the number of positions read.
    const auto tf = static_cast<uint32_t>(buffers.deltas.size() - begin);
    buffers.docs.push_back({doc, tf, begin});
  }
  write_collected(old_to_new, serializer, buffers);
  return {};
}

}  // namespace vantrel
