// The finite-state transducer: an immutable, ordered map from byte strings to u64 outputs, stored
// as one byte sequence in which common prefixes and suffixes of the keys are shared. The term
// dictionary maps terms to term ordinals with it; the sorted-string table's block index maps the
// last key of each block to the block ordinal.
//
// Writing: `FstBuilder` takes keys in strictly increasing byte order and writes nodes to a
// `Write` sink as soon as no later key can change them.
// Reading: `Fst` opens the bytes (a shared region, no copy), looks keys up and streams them in
// increasing order between bounds, optionally steered by an `Automaton`. `FstStreamUnion` merges
// several key streams into one ordered stream.
//
// Bytes are never trusted: every node read is bounds-checked, and damage is reported as an
// `FstError` (lookups) or as a sticky error on the stream, never by reading out of range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

#include "engine/common/io_error.h"
#include "engine/common/owned_bytes.h"
#include "engine/common/writer.h"

namespace vantrel {

// ---------------------------------------------------------------------------------------------
// Errors

class FstError {
 public:
  enum class Kind { Version, Format, DuplicateKey, OutOfOrder };

  static FstError version(uint64_t expected, uint64_t got);
  // Bytes that are not a transducer, or a transducer damaged after it was written.
  static FstError format();
  static FstError duplicate_key(std::vector<uint8_t> key);
  static FstError out_of_order(std::vector<uint8_t> previous, std::vector<uint8_t> got);

  Kind kind() const { return kind_; }
  uint64_t expected_version() const { return expected_; }
  uint64_t got_version() const { return got_; }
  // DuplicateKey: the key; OutOfOrder: the new key.
  const std::vector<uint8_t>& key() const { return key_; }
  // OutOfOrder: the key inserted before.
  const std::vector<uint8_t>& previous_key() const { return previous_; }

  // The error's text (see fst_error.cpp for the fixed texts).
  std::string display() const;

  // An I/O error carrying this error's text: kind InvalidData for damaged bytes (Format,
  // Version), kind Other for a caller's key order.
  IoError to_io_error() const;

 private:
  explicit FstError(Kind kind) : kind_(kind) {}
  Kind kind_;
  uint64_t expected_ = 0;
  uint64_t got_ = 0;
  std::vector<uint8_t> key_;
  std::vector<uint8_t> previous_;
};

// The error of operations that can fail with a transducer error or with the sink's I/O error.
class FstOrIoError {
 public:
  FstOrIoError(FstError e) : error_(std::move(e)) {}  // NOLINT: implicit on purpose
  FstOrIoError(IoError e) : error_(std::move(e)) {}   // NOLINT: implicit on purpose

  bool is_fst() const { return std::holds_alternative<FstError>(error_); }
  const FstError& fst() const { return std::get<FstError>(error_); }
  const IoError& io() const { return std::get<IoError>(error_); }

  // The inner error's text.
  std::string display() const;
  // "Fst(<text>)" or "Io(<text>)".
  std::string debug() const;
  // An I/O error for callers that only deal in those: the sink's error unchanged, or a
  // transducer error as kind Other with its text.
  IoError to_io_error() const;

 private:
  std::variant<FstError, IoError> error_;
};

// Key bytes as text when they are valid UTF-8, else as the list of byte values "[1, 255]".
std::string fst_key_text(std::span<const uint8_t> key);

// ---------------------------------------------------------------------------------------------
// Builder

// Compiles keys given in strictly increasing byte order into transducer bytes written to `sink`.
// The sink must outlive the builder. Writes are buffered; an I/O error of the sink is returned by
// the call that hit it and by every later call (the builder is then unusable).
class FstBuilder {
 public:
  // Starts a transducer (its 16-byte header) on `sink`.
  explicit FstBuilder(Write& sink);
  ~FstBuilder();
  FstBuilder(FstBuilder&&) noexcept;
  FstBuilder& operator=(FstBuilder&&) = delete;
  FstBuilder(const FstBuilder&) = delete;
  FstBuilder& operator=(const FstBuilder&) = delete;

  // Adds one key with its output. A key equal to or smaller than the previous one fails with
  // DuplicateKey or OutOfOrder and changes nothing.
  tl::expected<void, FstOrIoError> insert(std::span<const uint8_t> key, uint64_t output);
  tl::expected<void, FstOrIoError> insert(std::string_view key, uint64_t output) {
    return insert(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(key.data()), key.size()), output);
  }

  // Writes the remaining nodes, the key count and the root address, and flushes the sink. Call
  // once; the builder accepts nothing afterwards.
  tl::expected<void, IoError> finish();

  // Keys inserted so far.
  uint64_t len() const;
  // Bytes produced so far (written to the sink or still buffered).
  uint64_t bytes_written() const;

  // Builds a transducer in memory from (key, output) pairs in strictly increasing key order.
  static tl::expected<std::vector<uint8_t>, FstError> build_in_memory(
      std::span<const std::pair<std::string, uint64_t>> entries);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------------------------
// Automata

// Steers a stream: the stream feeds it the bytes of each key path and yields only keys whose
// state `is_match`; `can_match` false prunes the whole subtree. States are plain numbers (the
// Levenshtein automaton uses table rows, 0 being its dead state). Implementations are immutable
// and may be shared by several streams and threads.
class Automaton {
 public:
  using State = uint64_t;
  virtual ~Automaton() = default;
  virtual State start() const = 0;
  virtual State accept(State state, uint8_t byte) const = 0;
  virtual bool is_match(State state) const = 0;
  virtual bool can_match(State state) const = 0;
};

// Accepts every key; what a stream without an automaton behaves like.
class AlwaysMatch final : public Automaton {
 public:
  State start() const override { return 1; }
  State accept(State, uint8_t) const override { return 1; }
  bool is_match(State) const override { return true; }
  bool can_match(State) const override { return true; }
};

// Accepts every key that begins with `prefix` (the prefix itself included).
class StartsWith final : public Automaton {
 public:
  explicit StartsWith(std::string_view prefix) : prefix_(prefix) {}
  // State: number of prefix bytes matched + 1; 0 is dead.
  State start() const override { return 1; }
  State accept(State state, uint8_t byte) const override;
  bool is_match(State state) const override { return state == prefix_.size() + 1; }
  bool can_match(State state) const override { return state != 0; }

 private:
  std::string prefix_;
};

// ---------------------------------------------------------------------------------------------
// Bounds and streams

enum class BoundKind { Unbounded, Included, Excluded };

struct Bound {
  BoundKind kind = BoundKind::Unbounded;
  std::vector<uint8_t> key;

  static Bound unbounded() { return {}; }
  static Bound included(std::span<const uint8_t> k) {
    return {BoundKind::Included, {k.begin(), k.end()}};
  }
  static Bound included(std::string_view k) { return {BoundKind::Included, {k.begin(), k.end()}}; }
  static Bound excluded(std::span<const uint8_t> k) {
    return {BoundKind::Excluded, {k.begin(), k.end()}};
  }
  static Bound excluded(std::string_view k) { return {BoundKind::Excluded, {k.begin(), k.end()}}; }
};

// A stream of (key, u64) in strictly increasing key order. `advance` moves to the next key and is
// false at the end or after an error; `error` tells the two apart and stays set once set.
class KeyStream {
 public:
  virtual ~KeyStream() = default;
  virtual bool advance() = 0;
  // Valid after `advance` returned true, until the next `advance`.
  virtual std::span<const uint8_t> key() const = 0;
  virtual uint64_t value() const = 0;
  virtual std::optional<IoError> error() const = 0;
};

class Fst;

namespace fst_detail {
// A node decoded from its state byte; see fst_node.h for the decoder.
struct FstNode {
  uint64_t addr = 0;   // address of the state byte; 0 is the empty final node
  uint64_t start = 0;  // address of the node's first byte
  uint8_t kind = 0;    // kMulti, kSingle or kSingleToPrevious
  bool is_final = false;
  uint64_t final_output = 0;
  uint32_t ntrans = 0;
  uint8_t tsize = 0;
  uint8_t osize = 0;
  uint64_t pack_pos = 0;  // the pack-size byte (Multi, Single)
  bool has_index = false;
  uint8_t input = 0;  // the one input of Single nodes
};

struct StreamEntry {
  FstNode node;
  uint32_t next = 0;  // the next transition to follow
  uint64_t output = 0;
  Automaton::State state = 0;
};
}  // namespace fst_detail

// Keys of one transducer between two bounds, accepted by an optional automaton.
class FstStream final : public KeyStream {
 public:
  FstStream(const Fst& fst, Bound lower, Bound upper, std::shared_ptr<const Automaton> automaton);
  ~FstStream() override;
  FstStream(FstStream&&) noexcept;
  FstStream& operator=(FstStream&&) noexcept;

  bool advance() override;
  std::span<const uint8_t> key() const override { return {key_.data(), key_.size()}; }
  uint64_t value() const override { return value_; }
  std::optional<IoError> error() const override;
  // The damage that ended the stream, if any.
  const std::optional<FstError>& fst_error() const { return error_; }

 private:
  bool fail(FstError e);
  bool out_of_upper_bound() const;

  SharedBytes bytes_;
  uint64_t version_ = 0;
  std::shared_ptr<const Automaton> automaton_;
  Bound upper_;
  std::vector<fst_detail::StreamEntry> stack_;
  std::vector<uint8_t> key_;
  std::optional<uint64_t> pending_empty_;
  uint64_t value_ = 0;
  uint64_t keys_passed_ = 0;
  uint64_t max_keys_ = 0;          // the key count; a stream passing more keys walks damaged bytes
  bool counts_every_key_ = false;  // no bound, no automaton: the walk must meet max_keys_ exactly
  std::optional<FstError> error_;
};

// ---------------------------------------------------------------------------------------------
// Reader

class Fst {
 public:
  // Checks the header and tail: fewer than 32 bytes or a root outside the node area is Format; a
  // version other than 1 or 2 is Version.
  static tl::expected<Fst, FstError> open(SharedBytes bytes);

  // The output of `key` when it is stored.
  tl::expected<std::optional<uint64_t>, FstError> get(std::span<const uint8_t> key) const;
  tl::expected<std::optional<uint64_t>, FstError> get(std::string_view key) const {
    return get(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(key.data()), key.size()));
  }
  // Whether the empty key is stored, and its output.
  std::pair<bool, uint64_t> root_final_state() const { return {root_final_, root_final_output_}; }

  // Keys in increasing order within [lower, upper] (each bound included, excluded or open),
  // accepted by `automaton` when one is given.
  FstStream range(Bound lower = Bound::unbounded(), Bound upper = Bound::unbounded(),
                  std::shared_ptr<const Automaton> automaton = nullptr) const {
    return FstStream(*this, std::move(lower), std::move(upper), std::move(automaton));
  }
  FstStream stream() const { return range(); }

  // Number of keys (from the tail).
  uint64_t len() const { return num_keys_; }
  uint64_t version() const { return version_; }
  uint64_t fst_type() const { return type_; }
  uint64_t root_addr() const { return root_; }
  const SharedBytes& as_bytes() const { return bytes_; }
  size_t size_in_bytes() const { return bytes_.len(); }

 private:
  friend class FstStream;
  Fst() = default;

  SharedBytes bytes_;
  uint64_t version_ = 0;
  uint64_t type_ = 0;
  uint64_t num_keys_ = 0;
  uint64_t root_ = 0;
  bool root_final_ = false;
  uint64_t root_final_output_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Union

// Merges several key streams into one increasing stream; a key held by several streams comes
// once, with one (stream number, value) pair per stream in no particular order. An error of any
// stream ends the union with that error.
class FstStreamUnion {
 public:
  struct IndexedValue {
    size_t index;  // position of the stream in the list given to the constructor
    uint64_t value;
    friend bool operator==(const IndexedValue&, const IndexedValue&) = default;
  };

  explicit FstStreamUnion(std::vector<std::unique_ptr<KeyStream>> streams);
  ~FstStreamUnion();
  FstStreamUnion(FstStreamUnion&&) noexcept;

  bool advance();
  std::span<const uint8_t> key() const { return {key_.data(), key_.size()}; }
  std::span<const IndexedValue> values() const { return {values_.data(), values_.size()}; }
  const std::optional<IoError>& error() const { return error_; }

 private:
  struct Slot {
    size_t index;
    std::vector<uint8_t> key;
    uint64_t value;
  };
  bool refill(Slot slot);
  void heap_push(Slot slot);
  Slot heap_pop();

  std::vector<std::unique_ptr<KeyStream>> streams_;
  std::vector<Slot> heap_;
  std::vector<Slot> taken_;
  bool started_ = false;
  std::vector<uint8_t> key_;
  std::vector<IndexedValue> values_;
  std::optional<IoError> error_;
};

}  // namespace vantrel
