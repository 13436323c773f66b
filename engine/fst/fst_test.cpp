/*
 * Tests the builder's exact byte layout, the checks made when bytes are opened, lookups, streams
 * limited by bounds and automata, and the union of streams. It then compares random key sets
 * against a `std::map` model and runs every read path over damaged bytes. `build` and `open_ok` go
 * from entries to an opened transducer, and `with_tail` hand-assembles files from raw node bytes.
 * `collect` drains a stream and also checks that it ended without an error. `check_damaged`
 * defines what damaged bytes are allowed to do: fail, or else give answers that still keep the
 * stream's rules.
 */
#include "engine/fst/fst.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/common/endian.h"
#include "engine/fst/fst_test_support.h"

namespace vantrel {
namespace {

using Entries = std::vector<std::pair<std::string, uint64_t>>;
using Bytes = std::vector<uint8_t>;

// On failure this records a test failure but returns empty bytes, so the calling test goes on
// running.
Bytes build(const Entries& entries) {
  auto r = FstBuilder::build_in_memory(entries);
  EXPECT_TRUE(r.has_value());
  return r ? *r : Bytes{};
}

// Adds the error text to the failure, which makes a rejected file easy to read in the test output.
Fst open_ok(const Bytes& bytes) {
  auto r = Fst::open(SharedBytes::copy_of(std::span<const uint8_t>(bytes)));
  if (!r) ADD_FAILURE() << r.error().display();
  return std::move(*r);
}

// The header is version 2 (little-endian) with type 0, so the first node byte is at address 16,
// and `nodes[j]` sits at address 16 + j.
Bytes with_tail(Bytes nodes, uint64_t num_keys, uint64_t root) {
  Bytes out = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  out.insert(out.end(), nodes.begin(), nodes.end());
  append_le<uint64_t>(num_keys, out);
  append_le<uint64_t>(root, out);
  return out;
}

std::string as_string(std::span<const uint8_t> key) {
  return std::string(reinterpret_cast<const char*>(key.data()), key.size());
}

// Drains the stream into (key, value) pairs, then checks that it ended because it was finished and
// not because of an error.
Entries collect(KeyStream& stream) {
  Entries out;
  while (stream.advance()) out.emplace_back(as_string(stream.key()), stream.value());
  EXPECT_FALSE(stream.error().has_value()) << stream.error()->display();
  return out;
}

// Each case fixes the whole file. For example, "no keys" has a state byte 0x00 at 18, a count of 0
// at 17 and a pack byte at 16: a root with no transitions that is not final. "empty key, output 0"
// has no nodes, because root 0 is the empty final node.
TEST(FstBuilderTest, GoldenBytes) {
  struct Case {
    const char* name;
    Entries entries;
    Bytes expected;
  };
  // "empty key, output 5": the state 0x40 is final, the count is 0 and pack 0x01 gives osize 1, so
  // the final output 5 is at 16. "one two-byte key": the root 0xC5 is single-to-previous, aimed at
  // 18, where a Single node with delta 0 leads to the empty node.
  const std::vector<Case> cases = {
      {"no keys", {}, with_tail({0x00, 0x00, 0x00}, 0, 18)},
      {"empty key, output 0", {{"", 0}}, with_tail({}, 1, 0)},
      {"empty key, output 5", {{"", 5}}, with_tail({0x05, 0x01, 0x00, 0x40}, 1, 19)},
      {"two keys",
       {{"a", 0}, {"b", 1}},
       with_tail({0x01, 0x00, 0x00, 0x00, 0x62, 0x61, 0x11, 0x02}, 2, 23)},
      {"one two-byte key", {{"ab", 0}}, with_tail({0x00, 0x10, 0x9A, 0xC5}, 1, 19)},
      // An input byte without a common index is stored before the state byte.
      {"uncommon input", {{"\x01", 0}}, with_tail({0x00, 0x10, 0x01, 0x80}, 1, 19)},
      // Single node with an output: [output][delta][pack size byte][state].
      {"single with output", {{"a", 0x1234}}, with_tail({0x34, 0x12, 0x00, 0x12, 0x85}, 1, 20)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build(c.entries), c.expected);
  }
}

// The nodes are laid out at 16..25. The root 0x85 at 25 has pack 0x11, output 3 at 22 and delta 1,
// so its target is 21. Node 21, 0x41, is final with one transition ('b', delta 0) and final output
// 2 at 16. That gives "a" = 3 + 2 and "ab" = 3 + 0.
TEST(FstBuilderTest, OutputIsSplitAlongASharedPrefix) {
  Fst fst = open_ok(build({{"a", 5}, {"ab", 3}}));
  EXPECT_EQ(fst.get("a").value(), std::optional<uint64_t>(5));
  EXPECT_EQ(fst.get("ab").value(), std::optional<uint64_t>(3));
  // The root's transition keeps 3, the node after "a" is final with 2: a Single node with
  // output 3 and a Multi final node with final output 2.
  const Bytes& bytes = build({{"a", 5}, {"ab", 3}});
  // Cutting off the 16-byte header and 16-byte tail leaves only the node bytes.
  const Bytes nodes(bytes.begin() + 16, bytes.end() - 16);
  EXPECT_EQ(nodes, (Bytes{0x02, 0x00, 0x00, 0x62, 0x11, 0x41, 0x03, 0x01, 0x11, 0x85}));
}

// Every transition costs one input byte and a one-byte delta of 0, with no output bytes. The pack
// and state bytes add 2. From 33 transitions there is a 256-byte index, and from 64 a count byte,
// because six bits cannot hold the count.
TEST(FstBuilderTest, MultiNodeTransitionCounts) {
  // One root with n transitions on bytes 0..n-1, each to the empty final node, outputs 0.
  struct Case {
    size_t n;
    size_t expected_len;
    bool count_byte;
  };
  const std::vector<Case> cases = {
      {32, 16 + 32 * 2 + 2 + 16, false},        {33, 16 + 33 * 2 + 256 + 2 + 16, false},
      {63, 16 + 63 * 2 + 256 + 2 + 16, false},  {64, 16 + 64 * 2 + 256 + 3 + 16, true},
      {256, 16 + 256 * 2 + 256 + 3 + 16, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    Entries entries;
    for (size_t i = 0; i < c.n; ++i) entries.emplace_back(std::string(1, char(i)), 0);
    Bytes bytes = build(entries);
    ASSERT_EQ(bytes.size(), c.expected_len);
    uint64_t root = read_le<uint64_t>(bytes.data() + bytes.size() - 8);
    // The root is the last node written, so its state byte is the byte just before the tail.
    EXPECT_EQ(root, bytes.size() - 17);
    if (c.count_byte) {
      EXPECT_EQ(bytes[root], 0x00);
      // 256 transitions are stored as a count byte of 1.
      EXPECT_EQ(bytes[root - 1], c.n == 256 ? 1 : c.n);
    } else {
      EXPECT_EQ(bytes[root], c.n);
    }
    Fst fst = open_ok(bytes);
    for (size_t i = 0; i < c.n; ++i) {
      EXPECT_EQ(fst.get(std::string(1, char(i))).value(), std::optional<uint64_t>(0));
    }
    // Byte n is one past the stored ones, so it is absent. With n = 256 every byte is stored, so
    // byte 0 is probed and found instead.
    EXPECT_EQ(fst.get(std::string(1, char(c.n == 256 ? 0 : c.n))).value(),
              c.n == 256 ? std::optional<uint64_t>(0) : std::nullopt);
    auto stream = fst.stream();
    EXPECT_EQ(collect(stream).size(), c.n);
  }
}

// After "c", both the repeated "c" and the smaller keys ("b" and then "") are refused.
TEST(FstBuilderTest, KeyOrderErrors) {
  std::vector<uint8_t> out;
  VecWriter writer(out);
  FstBuilder builder(writer);
  ASSERT_TRUE(builder.insert("c", 0));
  auto dup = builder.insert("c", 1);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().display(), "Error inserting duplicate key: c.");
  EXPECT_EQ(dup.error().debug(), "Fst(Error inserting duplicate key: c.)");
  auto order = builder.insert("b", 1);
  ASSERT_FALSE(order);
  EXPECT_EQ(order.error().fst().kind(), FstError::Kind::OutOfOrder);
  EXPECT_EQ(order.error().display(),
            "Error inserting out-of-order key: b. (Previous key was c.) Keys must be\n"
            "inserted in lexicographic order.");
  auto empty = builder.insert("", 1);
  ASSERT_FALSE(empty);
  // Failed inserts change nothing: the builder goes on after "c".
  ASSERT_TRUE(builder.insert("d", 7));
  ASSERT_TRUE(builder.finish());
  Fst fst = open_ok(out);
  EXPECT_EQ(fst.len(), 2u);
  EXPECT_EQ(fst.get("c").value(), std::optional<uint64_t>(0));
  EXPECT_EQ(fst.get("d").value(), std::optional<uint64_t>(7));

  // 0xFF cannot be UTF-8, so the key is shown as a list of bytes.
  EXPECT_EQ(FstError::duplicate_key({0xFF, 0x01}).display(),
            "Error inserting duplicate key: [255, 1].");
}

// A sink that fails its k-th write.
class FailingWriter final : public Write {
 public:
  // `fail_at` counts from 1, and only that single call fails.
  explicit FailingWriter(int fail_at) : fail_at_(fail_at) {}
  using Write::write_all;
  // Every call is counted; the failing one adds nothing to `written_`.
  IoResult<void> write_all(std::span<const uint8_t> bytes) override {
    if (++writes_ == fail_at_) return IoFail(IoError::custom(IoErrorKind::Other, "disk full"));
    written_ += bytes.size();
    return {};
  }
  IoResult<void> flush() override { return {}; }
  int writes() const { return writes_; }

 private:
  int fail_at_;
  int writes_ = 0;
  size_t written_ = 0;
};

// With `fail_at` 1, the very first write the builder makes fails. That write may come only after
// many inserts have filled its buffer.
TEST(FstBuilderTest, SinkErrorsAreStickyAndReported) {
  FailingWriter writer(1);
  FstBuilder builder(writer);
  // Enough random keys to overflow the write buffer at least once.
  std::mt19937_64 rng(3);
  std::vector<std::string> keys(50000);
  for (std::string& k : keys) k = std::to_string(rng());
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  bool failed = false;
  for (size_t i = 0; i < keys.size() && !failed; ++i) {
    auto r = builder.insert(keys[i], i);
    if (!r) {
      failed = true;
      EXPECT_FALSE(r.error().is_fst());
      EXPECT_EQ(r.error().debug(), "Io(disk full)");
    }
  }
  ASSERT_TRUE(failed);
  auto again = builder.insert("zzz", 1);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "disk full");
  auto fin = builder.finish();
  ASSERT_FALSE(fin);
  EXPECT_EQ(fin.error().display(), "disk full");
  // After the first failure the builder makes no more writes, whether from inserts or from
  // `finish`.
  EXPECT_EQ(writer.writes(), 1);
}

// Header plus tail with root 0 is the smallest valid file: only the empty key, with output 0.
TEST(FstOpenTest, HeaderAndTailChecks) {
  Bytes only_empty = with_tail({}, 1, 0);
  ASSERT_EQ(only_empty.size(), 32u);
  Fst fst = open_ok(only_empty);
  EXPECT_EQ(fst.get("").value(), std::optional<uint64_t>(0));
  EXPECT_EQ(fst.get("a").value(), std::nullopt);
  EXPECT_EQ(fst.root_final_state(), std::make_pair(true, uint64_t{0}));

  struct Case {
    const char* name;
    Bytes bytes;
    FstError::Kind kind;
  };
  Bytes v3 = build({{"a", 1}});
  v3[0] = 3;
  Bytes long_empty = with_tail({0x00}, 1, 0);
  // In this 35-byte file, 19 equals len - 16, the first tail byte. The next case uses 15, the last
  // header byte.
  Bytes root_in_tail = with_tail({0x00, 0x00, 0x00}, 0, 19);
  Bytes root_in_header = with_tail({0x00, 0x00, 0x00}, 0, 15);
  const std::vector<Case> cases = {
      {"31 bytes", Bytes(31, 0), FstError::Kind::Format},
      {"33 bytes with root 0", long_empty, FstError::Kind::Format},
      {"version 3", v3, FstError::Kind::Version},
      {"root in the tail", root_in_tail, FstError::Kind::Format},
      {"root in the header", root_in_header, FstError::Kind::Format},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Fst::open(SharedBytes::copy_of(std::span<const uint8_t>(c.bytes)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
  }
  auto r = Fst::open(SharedBytes::copy_of(std::span<const uint8_t>(v3)));
  // The first 67 characters take in the whole first line and the start of the second.
  EXPECT_EQ(r.error().display().substr(0, 67),
            "Error opening FST: expected API version 2, got API version 3.\nThe b");
  EXPECT_EQ(FstError::format().display(),
            "Error opening FST: An unknown error occurred. This usually means you're trying\n"
            "to read data that isn't actually an encoded FST.");
}

// All 40 keys are one byte long, so every delta is 0 and removing the root's index moves no
// target. The root, now 256 bytes lower, still decodes as a Multi node because version 1 expects
// no index.
TEST(FstOpenTest, VersionOneHasNoTransitionIndex) {
  Entries entries;
  for (int i = 0; i < 40; ++i) entries.emplace_back(std::string(1, char('0' + i)), i);
  Bytes v2 = build(entries);
  // The root is the last node; drop its 256-byte index (just below the pack-size byte and the
  // state byte) and move the root address down accordingly.
  uint64_t root = read_le<uint64_t>(v2.data() + v2.size() - 8);
  // This keeps every byte below the index, which lies just under the pack byte at root - 1.
  Bytes v1(v2.begin(), v2.begin() + (root - 1 - 256));
  // Then it appends the pack and state bytes.
  v1.insert(v1.end(), v2.begin() + (root - 1), v2.begin() + root + 1);
  append_le<uint64_t>(40, v1);
  append_le<uint64_t>(root - 256, v1);
  // The version field is little-endian, so its low byte is byte 0.
  v1[0] = 1;
  Fst fst = open_ok(v1);
  EXPECT_EQ(fst.version(), 1u);
  for (const auto& [k, v] : entries) EXPECT_EQ(fst.get(k).value(), std::optional<uint64_t>(v));
  EXPECT_EQ(fst.get("~").value(), std::nullopt);
  auto stream = fst.stream();
  EXPECT_EQ(collect(stream), entries);
}

// "ab" is a path inside the transducer but its node is not final. "" fails on the root, and "abcd"
// runs out of transitions.
TEST(FstReadTest, GetOfAPrefixThatIsNotStored) {
  Fst fst = open_ok(build({{"abc", 1}, {"abd", 2}}));
  EXPECT_EQ(fst.get("ab").value(), std::nullopt);
  EXPECT_EQ(fst.get("").value(), std::nullopt);
  EXPECT_EQ(fst.get("abcd").value(), std::nullopt);
  EXPECT_EQ(fst.get("abd").value(), std::optional<uint64_t>(2));
}

// For "> \"\"", an excluded empty bound only drops the empty key, which is not stored here. For
// ">= 0", '0' is below every root input, so the walk starts at the first transition. For "<= az",
// the walk stops when "b" exceeds the bound.
TEST(FstStreamTest, Bounds) {
  Fst fst = open_ok(build({{"a", 0}, {"b", 1}, {"ba", 2}}));
  struct Case {
    const char* name;
    Bound lower;
    Bound upper;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"all", Bound::unbounded(), Bound::unbounded(), {"a", "b", "ba"}},
      {">= b", Bound::included("b"), Bound::unbounded(), {"b", "ba"}},
      {"> b", Bound::excluded("b"), Bound::unbounded(), {"ba"}},
      {">= bb", Bound::included("bb"), Bound::unbounded(), {}},
      {">= \"\"", Bound::included(""), Bound::unbounded(), {"a", "b", "ba"}},
      {"> \"\"", Bound::excluded(""), Bound::unbounded(), {"a", "b", "ba"}},
      {">= 0", Bound::included("0"), Bound::unbounded(), {"a", "b", "ba"}},
      {"< b", Bound::unbounded(), Bound::excluded("b"), {"a"}},
      {"<= b", Bound::unbounded(), Bound::included("b"), {"a", "b"}},
      {"<= az", Bound::unbounded(), Bound::included("az"), {"a"}},
      {"< \"\"", Bound::unbounded(), Bound::excluded(""), {}},
      {"[a, ba)", Bound::included("a"), Bound::excluded("ba"), {"a", "b"}},
      {"(a, b]", Bound::excluded("a"), Bound::included("b"), {"b"}},
      // The kind decides; a key left in an open bound is ignored.
      {"open bounds carrying keys",
       Bound{BoundKind::Unbounded, {'b'}},
       Bound{BoundKind::Unbounded, {'a'}},
       {"a", "b", "ba"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stream = fst.range(c.lower, c.upper);
    std::vector<std::string> keys;
    for (const auto& [k, v] : collect(stream)) keys.push_back(k);
    EXPECT_EQ(keys, c.expected);
  }
}

// The root's own final output is the empty key's value, and it comes out before any other key.
TEST(FstStreamTest, EmptyKey) {
  Fst fst = open_ok(build({{"", 9}}));
  auto stream = fst.stream();
  EXPECT_EQ(collect(stream), (Entries{{"", 9}}));
  EXPECT_FALSE(stream.advance());

  Fst both = open_ok(build({{"", 9}, {"x", 1}}));
  struct Case {
    Bound lower;
    Bound upper;
    Entries expected;
  };
  const std::vector<Case> cases = {
      {Bound::included(""), Bound::unbounded(), {{"", 9}, {"x", 1}}},
      {Bound::excluded(""), Bound::unbounded(), {{"x", 1}}},
      {Bound::unbounded(), Bound::included(""), {{"", 9}}},
      {Bound::unbounded(), Bound::excluded(""), {}},
  };
  for (const Case& c : cases) {
    auto s = both.range(c.lower, c.upper);
    EXPECT_EQ(collect(s), c.expected);
  }
}

// Both streams hold "a" with the value 0. Equal slots can leave the heap in either order, so the
// values are sorted by stream index before they are compared.
TEST(FstStreamTest, UnionOfStreams) {
  Fst left = open_ok(build({{"a", 0}, {"c", 1}}));
  Fst right = open_ok(build({{"a", 0}, {"b", 1}}));
  std::vector<std::unique_ptr<KeyStream>> streams;
  streams.push_back(std::make_unique<FstStream>(left.stream()));
  streams.push_back(std::make_unique<FstStream>(right.stream()));
  FstStreamUnion u(std::move(streams));
  using IV = FstStreamUnion::IndexedValue;
  ASSERT_TRUE(u.advance());
  EXPECT_EQ(as_string(u.key()), "a");
  std::vector<IV> values(u.values().begin(), u.values().end());
  std::sort(values.begin(), values.end(), [](auto& x, auto& y) { return x.index < y.index; });
  EXPECT_EQ(values, (std::vector<IV>{{0, 0}, {1, 0}}));
  ASSERT_TRUE(u.advance());
  EXPECT_EQ(as_string(u.key()), "b");
  EXPECT_EQ(std::vector<IV>(u.values().begin(), u.values().end()), (std::vector<IV>{{1, 1}}));
  ASSERT_TRUE(u.advance());
  EXPECT_EQ(as_string(u.key()), "c");
  EXPECT_EQ(std::vector<IV>(u.values().begin(), u.values().end()), (std::vector<IV>{{0, 1}}));
  EXPECT_FALSE(u.advance());
  EXPECT_FALSE(u.error());
}

// Accepts keys with no byte 'x'; prunes as soon as one appears.
class NoX final : public Automaton {
 public:
  // State 1 is alive and 0 is dead. `can_match` lets the walk skip a whole subtree once an 'x' has
  // been seen.
  State start() const override { return 1; }
  State accept(State s, uint8_t b) const override { return s == 0 || b == 'x' ? 0 : 1; }
  bool is_match(State s) const override { return s != 0; }
  bool can_match(State s) const override { return s != 0; }
};

// Keys of even length, never pruning.
class EvenLength final : public Automaton {
 public:
  // The state is the parity of the length so far.
  State start() const override { return 0; }
  State accept(State s, uint8_t) const override { return s ^ 1; }
  bool is_match(State s) const override { return s == 0; }
  bool can_match(State) const override { return true; }
};

// `std::map<std::string>` orders keys as unsigned bytes, the same order the transducer uses, so
// iterating the map gives the expected stream.
struct RandomSet {
  std::map<std::string, uint64_t> model;
  Bytes bytes;
};

// Random keys over `alphabet` bytes starting at `first_byte`; outputs are ordinals or random
// values up to `max_output`.
RandomSet random_set(std::mt19937_64& rng, size_t n, int alphabet, int first_byte, size_t max_len,
                     uint64_t max_output, bool ordinals) {
  // Lengths start at 0, so the empty key may be drawn. The loop keeps drawing until n distinct
  // keys exist.
  RandomSet set;
  std::uniform_int_distribution<int> byte(first_byte, first_byte + alphabet - 1);
  std::uniform_int_distribution<size_t> length(0, max_len);
  std::uniform_int_distribution<uint64_t> output(0, max_output);
  while (set.model.size() < n) {
    std::string key;
    size_t len = length(rng);
    for (size_t i = 0; i < len; ++i) key.push_back(static_cast<char>(byte(rng)));
    set.model.emplace(key, 0);
  }
  uint64_t ord = 0;
  Entries entries;
  for (auto& [k, v] : set.model) {
    // With ordinals, a key's value is its rank in sorted order.
    v = ordinals ? ord++ : output(rng);
    entries.emplace_back(k, v);
  }
  set.bytes = build(entries);
  return set;
}

std::string random_key(std::mt19937_64& rng, int alphabet, int first_byte, size_t max_len) {
  std::uniform_int_distribution<int> byte(first_byte, first_byte + alphabet - 1);
  std::string key(std::uniform_int_distribution<size_t>(0, max_len)(rng), '\0');
  for (char& c : key) c = static_cast<char>(byte(rng));
  return key;
}

// Picks unbounded, included or excluded, each about a third of the time.
Bound random_bound(std::mt19937_64& rng, const std::string& key) {
  switch (rng() % 3) {
    case 0:
      return Bound::unbounded();
    case 1:
      return Bound::included(key);
    default:
      return Bound::excluded(key);
  }
}

// This is the model of the stream's bounds, using `std::string` comparison. A key carried by an
// unbounded bound is ignored.
bool within(const std::string& k, const Bound& lower, const Bound& upper) {
  std::string lo(lower.key.begin(), lower.key.end());
  std::string hi(upper.key.begin(), upper.key.end());
  if (lower.kind == BoundKind::Included && k < lo) return false;
  if (lower.kind == BoundKind::Excluded && k <= lo) return false;
  if (upper.kind == BoundKind::Included && k > hi) return false;
  if (upper.kind == BoundKind::Excluded && k >= hi) return false;
  return true;
}

// The shapes cover a single key, deep suffix sharing, nodes wide enough for indexes and 256
// transitions, outputs of every width, and a large set.
TEST(FstModelTest, RandomKeySetsMatchAMap) {
  struct Shape {
    size_t n;
    int alphabet;
    int first_byte;
    size_t max_len;
    uint64_t max_output;
    bool ordinals;
  };
  const std::vector<Shape> shapes = {
      {1, 4, 'a', 3, 0, true},
      {50, 3, 'a', 6, 0, true},
      {2000, 4, 'a', 12, 0, true},              // deep sharing, small alphabet
      {3000, 256, 0, 3, 0, true},               // wide nodes: indexes and 256 transitions
      {1500, 40, '0', 8, ~uint64_t{0}, false},  // outputs of every width
      {1000, 26, 'a', 10, 300, false},          // small outputs, many splits
      {30000, 26, 'a', 7, 0, true},             // registry eviction
  };
  std::mt19937_64 rng(0x5eed);
  for (const Shape& s : shapes) {
    SCOPED_TRACE(::testing::Message() << "n=" << s.n << " alphabet=" << s.alphabet);
    RandomSet set =
        random_set(rng, s.n, s.alphabet, s.first_byte, s.max_len, s.max_output, s.ordinals);
    Fst fst = open_ok(set.bytes);
    ASSERT_EQ(fst.len(), set.model.size());
    for (const auto& [k, v] : set.model) ASSERT_EQ(fst.get(k).value(), v) << k;
    for (int i = 0; i < 500; ++i) {
      // Widening the alphabet by one byte and the length by one makes many probes miss, which
      // checks the absent answers too.
      std::string k =
          random_key(rng, s.alphabet + 1, s.first_byte == 0 ? 0 : s.first_byte - 1, s.max_len + 1);
      auto it = set.model.find(k);
      auto expected = it == set.model.end() ? std::nullopt : std::optional<uint64_t>(it->second);
      ASSERT_EQ(fst.get(k).value(), expected);
    }
    auto all = fst.stream();
    ASSERT_EQ(collect(all), Entries(set.model.begin(), set.model.end()));

    for (int i = 0; i < 60; ++i) {
      Bound lower = random_bound(rng, random_key(rng, s.alphabet, s.first_byte, s.max_len));
      Bound upper = random_bound(rng, random_key(rng, s.alphabet, s.first_byte, s.max_len));
      // Half of the lower bounds are stored keys, to hit the exact-match positioning.
      if (i % 2 == 0 && lower.kind != BoundKind::Unbounded) {
        auto it = set.model.begin();
        std::advance(it, rng() % set.model.size());
        lower.key.assign(it->first.begin(), it->first.end());
      }
      Entries expected;
      for (const auto& e : set.model) {
        if (within(e.first, lower, upper)) expected.push_back(e);
      }
      auto stream = fst.range(lower, upper);
      ASSERT_EQ(collect(stream), expected) << i;
    }

    std::vector<std::pair<std::string, std::shared_ptr<const Automaton>>> automata = {
        {"no x", std::make_shared<NoX>()},
        {"even length", std::make_shared<EvenLength>()},
    };
    for (int i = 0; i < 5; ++i) {
      std::string prefix = random_key(rng, s.alphabet, s.first_byte, 2);
      automata.emplace_back("starts with " + prefix, std::make_shared<StartsWith>(prefix));
    }
    for (const auto& [name, automaton] : automata) {
      SCOPED_TRACE(name);
      Entries expected;
      for (const auto& e : set.model) {
        // The model runs the automaton over each whole key without pruning, so the stream's use of
        // `can_match` must not drop any matches.
        Automaton::State st = automaton->start();
        for (char c : e.first) st = automaton->accept(st, static_cast<uint8_t>(c));
        if (automaton->is_match(st)) expected.push_back(e);
      }
      auto stream = fst.range(Bound::unbounded(), Bound::unbounded(), automaton);
      ASSERT_EQ(collect(stream), expected);
      // Bounds and automaton together: the lower-bound walk must carry the automaton's state.
      for (int i = 0; i < 10; ++i) {
        Bound lower = random_bound(rng, random_key(rng, s.alphabet, s.first_byte, s.max_len));
        Bound upper = random_bound(rng, random_key(rng, s.alphabet, s.first_byte, s.max_len));
        Entries bounded;
        for (const auto& e : expected) {
          if (within(e.first, lower, upper)) bounded.push_back(e);
        }
        auto ranged = fst.range(lower, upper, automaton);
        ASSERT_EQ(collect(ranged), bounded) << i;
      }
    }
  }
}

// Each stream is tagged with its position in `streams`, and the merged map collects one (index,
// value) pair per set that holds the key.
TEST(FstModelTest, UnionMatchesAMergedMap) {
  std::mt19937_64 rng(7);
  std::vector<RandomSet> sets;
  for (int i = 0; i < 4; ++i) sets.push_back(random_set(rng, 300, 3, 'a', 7, 1000, false));
  std::map<std::string, std::vector<FstStreamUnion::IndexedValue>> expected;
  std::vector<std::unique_ptr<KeyStream>> streams;
  std::vector<Fst> fsts;
  for (size_t i = 0; i < sets.size(); ++i) {
    for (const auto& [k, v] : sets[i].model) expected[k].push_back({i, v});
    fsts.push_back(open_ok(sets[i].bytes));
    streams.push_back(std::make_unique<FstStream>(fsts.back().stream()));
  }
  FstStreamUnion u(std::move(streams));
  auto it = expected.begin();
  while (u.advance()) {
    ASSERT_NE(it, expected.end());
    EXPECT_EQ(as_string(u.key()), it->first);
    std::vector<FstStreamUnion::IndexedValue> got(u.values().begin(), u.values().end());
    // Within one key the union's order is not fixed, so values are sorted by index before they are
    // compared.
    std::sort(got.begin(), got.end(), [](auto& a, auto& b) { return a.index < b.index; });
    EXPECT_EQ(got, it->second);
    ++it;
  }
  EXPECT_EQ(it, expected.end());
  EXPECT_FALSE(u.error());
}

// This holds the good bytes, the probe keys, each probe's answer on the good bytes, and the byte
// ranges that each lookup reads.
struct FstCase {
  Bytes good;
  std::vector<std::string> probes;
  std::vector<tl::expected<std::optional<uint64_t>, FstError>> answers;
  std::vector<testing_fst::ByteRanges> reads;
};

// Probes are every stored key plus a few extras that may or may not be stored. All answers and
// read ranges come from the undamaged bytes.
FstCase fst_case(const Entries& entries) {
  FstCase c{build(entries), {}, {}, {}};
  for (const auto& e : entries) c.probes.push_back(e.first);
  for (const char* extra : {"zz", "a", "k", "ab0"}) c.probes.push_back(extra);
  Fst fst = open_ok(c.good);
  for (const auto& p : c.probes) {
    c.answers.push_back(fst.get(p));
    c.reads.push_back(testing_fst::fst_lookup_reads(c.good, p));
  }
  return c;
}

// Runs every read path over damaged bytes. Lookups whose path misses the changed byte give the
// undamaged answer; a stream that ends without an error gave keys in increasing order, inside
// its bounds and accepted by its automaton, and a walk over everything gave as many keys as the
// tail declares. An error stays set.
void check_damaged(const FstCase& c, const Bytes& bytes, std::optional<size_t> changed) {
  // Refusing to open damaged bytes is always an acceptable outcome.
  auto fst = Fst::open(SharedBytes::copy_of(std::span<const uint8_t>(bytes)));
  if (!fst) return;
  for (size_t i = 0; i < c.probes.size(); ++i) {
    auto got = fst->get(c.probes[i]);
    // A lookup must give its undamaged answer only when one byte changed and the lookup never
    // reads it. Truncated files (`changed` empty) only need to finish without a crash.
    if (changed && !testing_fst::reads_byte(c.reads[i], *changed)) {
      ASSERT_TRUE(got) << c.probes[i] << ", byte " << *changed;
      EXPECT_EQ(*got, *c.answers[i]) << c.probes[i] << ", byte " << *changed;
    }
  }
  struct Walk {
    FstStream stream;
    Bound lower, upper;
    bool no_x;
    bool everything;
  };
  auto automaton = std::make_shared<NoX>();
  std::vector<Walk> walks;
  // The three walks are: everything (which must also match the declared count), a range bounded on
  // both sides, and an excluded lower bound filtered by NoX.
  walks.push_back({fst->stream(), {}, {}, false, true});
  walks.push_back({fst->range(Bound::included("b"), Bound::excluded("q")), Bound::included("b"),
                   Bound::excluded("q"), false, false});
  walks.push_back({fst->range(Bound::excluded("ab"), Bound::unbounded(), automaton),
                   Bound::excluded("ab"),
                   {},
                   true,
                   false});
  for (Walk& w : walks) {
    std::vector<std::string> keys;
    while (w.stream.advance() && keys.size() < 100000) keys.push_back(as_string(w.stream.key()));
    // After an error, `advance` must keep returning false and the error must stay.
    if (w.stream.error()) {
      EXPECT_FALSE(w.stream.advance());
      EXPECT_TRUE(w.stream.error().has_value());
      continue;
    }
    const std::string lower(w.lower.key.begin(), w.lower.key.end());
    const std::string upper(w.upper.key.begin(), w.upper.key.end());
    for (size_t k = 0; k < keys.size(); ++k) {
      const std::string& key = keys[k];
      EXPECT_TRUE(k == 0 || keys[k - 1] < key) << "keys out of order at " << k;
      const bool above_lower = w.lower.kind == BoundKind::Unbounded ||
                               (w.lower.kind == BoundKind::Included ? key >= lower : key > lower);
      const bool below_upper = w.upper.kind == BoundKind::Unbounded ||
                               (w.upper.kind == BoundKind::Included ? key <= upper : key < upper);
      EXPECT_TRUE(above_lower && below_upper) << "key outside the bounds: " << key;
      EXPECT_TRUE(!w.no_x || key.find('x') == std::string::npos) << "automaton refused " << key;
    }
    if (w.everything) {
      EXPECT_EQ(keys.size(), fst->len()) << "a complete walk gave another count than declared";
    }
  }
}

// The sets are: two plain keys; one with the empty key, a three-byte output (70000) and a key
// containing 'x' for NoX; and one with a 40-transition node, which has an index.
TEST(FstDamageTest, EverySingleByteChangeAndTruncation) {
  std::mt19937_64 rng(11);
  Entries wide;
  for (int i = 0; i < 40; ++i) wide.emplace_back(std::string{'k', char('0' + i)}, i * 1000);
  const std::vector<Entries> sets = {
      {{"a", 0}, {"b", 1}},
      {{"", 3}, {"ab", 70000}, {"abc", 2}, {"b", 1}, {"bxa", 9}},
      wide,
  };
  for (const Entries& entries : sets) {
    const FstCase c = fst_case(entries);
    const Bytes& good = c.good;
    // Every prefix of the file is tried, from 0 bytes up to one byte short.
    for (size_t len = 0; len < good.size(); ++len) {
      check_damaged(c, Bytes(good.begin(), good.begin() + len), std::nullopt);
    }
    for (size_t pos = 0; pos < good.size(); ++pos) {
      // The values hit the state-byte kinds (0x40, 0x80, 0xC0), the edges of the common index
      // (0x3F), the nibble edges of the pack byte (0x0F, 0x10) and both extremes. Single-bit flips
      // and a random byte are added.
      for (int v : {0x00, 0x01, 0x0F, 0x10, 0x3F, 0x40, 0x7F, 0x80, 0xC0, 0xFF, good[pos] ^ 0x01,
                    good[pos] ^ 0x20, static_cast<int>(rng() & 0xFF)}) {
        Bytes bad = good;
        bad[pos] = static_cast<uint8_t>(v);
        check_damaged(c, bad, pos);
      }
    }
  }
}

TEST(FstDamageTest, DamageIsReportedNotSkipped) {
  // Root Single node on 'a' whose target delta points into the header: lookups and streams must
  // fail rather than answer "not found" or end quietly.
  Bytes bad = with_tail({0x08, 0x10, 0x85}, 1, 18);
  // Opening succeeds because only the root is decoded; the bad delta shows up only when the
  // transition is followed.
  Fst fst = open_ok(bad);
  auto got = fst.get("a");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), FstError::Kind::Format);
  // 'b' does not match the node's one input, so the target is never read and the answer is simply
  // "absent".
  EXPECT_EQ(fst.get("b").value(), std::nullopt);
  auto stream = fst.stream();
  EXPECT_FALSE(stream.advance());
  ASSERT_TRUE(stream.error().has_value());
  // A Format error becomes InvalidData on the stream's I/O error.
  EXPECT_EQ(stream.error()->kind(), IoErrorKind::InvalidData);
  EXPECT_FALSE(stream.advance());

  // A dead end (non-final node without transitions) below the root.
  Bytes dead = with_tail({0x00, 0x00, 0x00, 0x03, 0x10, 0x85}, 1, 21);
  // The file opens, but the walk fails on its first step, with a transducer error.
  Fst dead_fst = open_ok(dead);
  auto s2 = dead_fst.stream();
  EXPECT_FALSE(s2.advance());
  EXPECT_TRUE(s2.fst_error().has_value());

  // A union over a damaged stream ends with its error.
  std::vector<std::unique_ptr<KeyStream>> streams;
  Fst good = open_ok(build({{"a", 0}}));
  streams.push_back(std::make_unique<FstStream>(good.stream()));
  streams.push_back(std::make_unique<FstStream>(fst.stream()));
  FstStreamUnion u(std::move(streams));
  // The first `advance` fills a slot from every stream. The damaged stream fails while doing so,
  // and the union keeps its error instead of giving the good stream's "a".
  EXPECT_FALSE(u.advance());
  EXPECT_TRUE(u.error().has_value());
}

// Each key is 8 letters over 'a'/'b'. Sharing makes the node at each depth have two transitions to
// one child, so a few nodes spell all 256 keys.
TEST(FstDamageTest, KeyCountBoundsTheWalk) {
  // Two transitions from each level to the same child spell 2^k keys; a tail claiming fewer
  // keys ends the stream with an error instead of walking them all.
  Entries entries;
  for (int i = 0; i < 256; ++i) {
    std::string k;
    for (int b = 7; b >= 0; --b) k.push_back((i >> b) & 1 ? 'b' : 'a');
    entries.emplace_back(k, 0);
  }
  Bytes bytes = build(entries);
  ASSERT_LT(bytes.size(), 100u);  // suffix sharing makes it tiny
  Fst fst = open_ok(bytes);
  auto stream = fst.stream();
  EXPECT_EQ(collect(stream).size(), 256u);
  // The key count is at len - 16. With 10 declared, the 11th final node seen raises the walk's
  // counter to 11, which is above 10, so exactly 10 keys come out before the error.
  write_le<uint64_t>(10, bytes.data() + bytes.size() - 16);
  Fst lying = open_ok(bytes);
  auto s2 = lying.stream();
  size_t n = 0;
  while (s2.advance()) ++n;
  EXPECT_EQ(n, 10u);
  EXPECT_TRUE(s2.fst_error().has_value());
}

}  // namespace
}  // namespace vantrel
