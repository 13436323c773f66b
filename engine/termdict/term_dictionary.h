// The term dictionary of one field of a segment: a transducer from term bytes to term ordinals
// (0 for the field's smallest term, then 1, 2, ...) followed by the term-info store, ending with
// a 16-byte tail: u64 store length, u32 version 1, u32 dictionary type 1.
//
// The postings serializer builds one per field into its ".term" section; readers open the
// section, look terms up by bytes or ordinal and stream them, optionally through an automaton.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "engine/common/file_slice.h"
#include "engine/common/writer.h"
#include "engine/core/result.h"
#include "engine/fst/fst.h"
#include "engine/termdict/term_info.h"
#include "engine/termdict/term_info_store.h"

namespace vantrel {

constexpr uint32_t kTermDictionaryVersion = 1;
// The transducer-based dictionary, the only type there is.
constexpr uint32_t kTermDictionaryType = 1;

class TermDictionaryBuilder {
 public:
  // Starts the dictionary on `sink` (a composite-file section); the sink must outlive the builder.
  explicit TermDictionaryBuilder(Write& sink);

  // The next term, in strictly increasing byte order; an out-of-order or repeated term is an
  // I/O error of kind Other carrying the transducer's text.
  Result<void> insert_key(std::span<const uint8_t> key);
  Result<void> insert_key(std::string_view key) {
    return insert_key(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(key.data()), key.size()));
  }
  // The term info of the term given last; calls alternate with `insert_key`.
  void insert_value(const TermInfo& info);
  Result<void> insert(std::span<const uint8_t> key, const TermInfo& info);
  Result<void> insert(std::string_view key, const TermInfo& info);

  // Writes the transducer's remaining nodes, the store and the tail (version and type words).
  Result<void> finish();

 private:
  Write& sink_;
  FstBuilder fst_;
  TermInfoStoreWriter store_;
  uint64_t next_ord_ = 0;
};

class TermStreamer;
class TermStreamerBuilder;

class TermDictionary {
 public:
  // Opens a section without its dictionary type word (the inverted-index reader checks that).
  static Result<TermDictionary> open(const FileSlice& slice);
  // Opens a whole ".term" section: checks the trailing dictionary type word, then `open`.
  static Result<TermDictionary> open_section(const FileSlice& section);
  // The shared dictionary without terms (built once).
  static const TermDictionary& empty();

  uint64_t num_terms() const { return store_.num_terms(); }

  Result<std::optional<uint64_t>> term_ord(std::span<const uint8_t> key) const;
  Result<std::optional<uint64_t>> term_ord(std::string_view key) const;
  Result<TermInfo> term_info_from_ord(uint64_t term_ord) const;
  Result<std::optional<TermInfo>> get(std::span<const uint8_t> key) const;
  Result<std::optional<TermInfo>> get(std::string_view key) const;

  // All terms; bounds may be set on the builder.
  TermStreamerBuilder range() const;
  // Terms accepted by `automaton`.
  TermStreamerBuilder search(std::shared_ptr<const Automaton> automaton) const;
  // All terms in increasing byte order.
  TermStreamer stream() const;

  const Fst& fst() const { return fst_; }
  const TermInfoStore& term_info_store() const { return store_; }

 private:
  TermDictionary(Fst fst, TermInfoStore store) : fst_(std::move(fst)), store_(std::move(store)) {}
  Fst fst_;
  TermInfoStore store_;
};

class TermStreamerBuilder {
 public:
  TermStreamerBuilder(TermDictionary dict, std::shared_ptr<const Automaton> automaton)
      : dict_(std::move(dict)), automaton_(std::move(automaton)) {}

  // Lower bounds: terms >= key, terms > key; upper bounds: terms <= key, terms < key.
  TermStreamerBuilder& ge(std::span<const uint8_t> key);
  TermStreamerBuilder& gt(std::span<const uint8_t> key);
  TermStreamerBuilder& le(std::span<const uint8_t> key);
  TermStreamerBuilder& lt(std::span<const uint8_t> key);
  TermStreamerBuilder& ge(std::string_view key) { return ge(as_bytes(key)); }
  TermStreamerBuilder& gt(std::string_view key) { return gt(as_bytes(key)); }
  TermStreamerBuilder& le(std::string_view key) { return le(as_bytes(key)); }
  TermStreamerBuilder& lt(std::string_view key) { return lt(as_bytes(key)); }

  TermStreamer into_stream() const;

 private:
  static std::span<const uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
  }
  TermDictionary dict_;
  std::shared_ptr<const Automaton> automaton_;
  Bound lower_;
  Bound upper_;
};

// Terms with their ordinals and term infos, in increasing byte order. `advance` is false at the
// end and after damage; `error` tells the two apart and stays set.
class TermStreamer {
 public:
  TermStreamer(TermDictionary dict, FstStream stream)
      : dict_(std::move(dict)), stream_(std::move(stream)) {}

  bool advance();
  // Valid after `advance` returned true, until the next `advance`.
  std::span<const uint8_t> key() const { return stream_.key(); }
  uint64_t term_ord() const { return term_ord_; }
  const TermInfo& value() const { return info_; }
  const std::optional<VantrelError>& error() const { return error_; }

 private:
  TermDictionary dict_;
  FstStream stream_;
  uint64_t term_ord_ = 0;
  bool has_term_ = false;
  TermInfo info_;
  std::optional<VantrelError> error_;
};

// A term streamer as a key stream of (term, term ordinal), to join several in an
// `FstStreamUnion`.
class TermOrdKeyStream final : public KeyStream {
 public:
  explicit TermOrdKeyStream(TermStreamer streamer) : streamer_(std::move(streamer)) {}
  bool advance() override { return streamer_.advance(); }
  std::span<const uint8_t> key() const override { return streamer_.key(); }
  uint64_t value() const override { return streamer_.term_ord(); }
  std::optional<IoError> error() const override;

 private:
  TermStreamer streamer_;
};

}  // namespace vantrel
