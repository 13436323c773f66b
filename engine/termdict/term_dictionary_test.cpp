/*
 * Exercises the term dictionary end to end. Helpers generate sorted terms whose postings and
 * positions ranges lie back to back, TermDictionaryBuilder writes them into a section, and
 * TermDictionary::open_section reads them back by key, ordinal, stream, range and automaton.
 * Several tests decode a section by hand: transducer bytes, then a term-info store, then a 16-byte
 * tail holding the store length, version and type. The store has a 16-byte head with the metas'
 * length and the term count, one 39-byte meta per block of kTermInfoBlockLen terms, and the
 * blocks' packed records. Other tests damage, truncate or fail the writes of a section, or go
 * through a real file, a composite file and threads.
 */
#include "engine/termdict/term_dictionary.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/common/endian.h"
#include "engine/common/panic.h"
#include "engine/directory/composite_file.h"
#include "engine/directory/managed_directory.h"
#include "engine/directory/mmap_directory.h"
#include "engine/directory/test_temp_dir.h"
#include "engine/fst/fst_test_support.h"

namespace vantrel {
namespace {

using Bytes = std::vector<uint8_t>;

// A key with its expected TermInfo. The defaulted equality compares both, so whole streams can be
// checked against vectors of these.
struct Term {
  std::string key;
  TermInfo info;
  friend bool operator==(const Term&, const Term&) = default;
};

// Lets gtest print a Term in failure messages as key -> {doc_freq, [postings start, end),
// [positions start, end)}.
void PrintTo(const Term& t, std::ostream* os) {
  *os << t.key << " -> {" << t.info.doc_freq << ", [" << t.info.postings_range.start << ", "
      << t.info.postings_range.end << "), [" << t.info.positions_range.start << ", "
      << t.info.positions_range.end << ")}";
}

// Term infos laid out back to back, as the postings serializer writes them.
std::vector<Term> make_terms(std::mt19937_64& rng, std::vector<std::string> keys,
                             uint64_t max_postings_len, uint64_t max_positions_len,
                             uint32_t max_doc_freq) {
  // Sorting and dropping duplicates gives the strictly increasing order the builder demands, so
  // each term's index in the result is its ordinal.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::vector<Term> terms;
  // Postings start at an arbitrary point below 1000. Positions do too, unless none are wanted, in
  // which case every positions range stays [0, 0).
  uint64_t postings = rng() % 1000;
  uint64_t positions = max_positions_len == 0 ? 0 : rng() % 1000;
  for (std::string& k : keys) {
    TermInfo info;
    // Widening before adding 1 keeps max_doc_freq = 2^32 - 1 from wrapping to a modulus of 0.
    info.doc_freq = static_cast<uint32_t>(rng() % (uint64_t{max_doc_freq} + 1));
    // Lengths may be 0, giving empty ranges. Each range starts where the previous term's ended,
    // which the builder enforces.
    uint64_t pl = rng() % (max_postings_len + 1);
    uint64_t ql = max_positions_len == 0 ? 0 : rng() % (max_positions_len + 1);
    info.postings_range = {postings, postings + pl};
    info.positions_range = {positions, positions + ql};
    postings += pl;
    positions += ql;
    terms.push_back({std::move(k), info});
  }
  return terms;
}

// Uses EXPECT rather than ASSERT, so a failed insert or finish is reported and the bytes written
// so far are still returned.
Bytes build_section(const std::vector<Term>& terms) {
  Bytes out;
  VecWriter writer(out);
  TermDictionaryBuilder builder(writer);
  for (const Term& t : terms) {
    auto r = builder.insert(t.key, t.info);
    EXPECT_TRUE(r.has_value()) << r.error().display();
  }
  auto r = builder.finish();
  EXPECT_TRUE(r.has_value());
  return out;
}

// Wraps the section bytes as the FileSlice that open_section takes.
FileSlice slice_of(const Bytes& bytes) { return FileSlice(SharedBytes::copy_of(std::span(bytes))); }

TermDictionary open_ok(const Bytes& section) {
  auto r = TermDictionary::open_section(slice_of(section));
  if (!r) ADD_FAILURE() << r.error().display();
  return std::move(*r);
}

std::string as_string(std::span<const uint8_t> key) {
  return std::string(reinterpret_cast<const char*>(key.data()), key.size());
}

// Drains a stream into Terms and, if ords is given, the ordinal of each. gtest evaluates the
// streamed message only on failure, so error() is dereferenced only when it is set.
std::vector<Term> collect(TermStreamer stream, std::vector<uint64_t>* ords = nullptr) {
  std::vector<Term> out;
  while (stream.advance()) {
    out.push_back({as_string(stream.key()), stream.value()});
    if (ords) ords->push_back(stream.term_ord());
  }
  EXPECT_FALSE(stream.error().has_value()) << stream.error()->display();
  return out;
}

// Zero padding to six digits makes byte order match numeric order (term000009 < term000010), so
// key i gets ordinal i.
std::vector<std::string> numbered_keys(size_t n) {
  std::vector<std::string> keys;
  for (size_t i = 0; i < n; ++i) keys.push_back(fmt::format("term{:06}", i));
  return keys;
}

TEST(TermDictionaryTest, SectionLayout) {
  TermInfo info{3, {10, 25}, {0, 0}};
  Bytes section = build_section({{"a", info}});
  // Tail: u64 store length, version 1, type 1.
  ASSERT_GE(section.size(), 16u);
  const uint8_t* tail = section.data() + section.size() - 16;
  // The version and the type are each a little-endian u32 of 1.
  EXPECT_EQ(Bytes(tail + 8, tail + 16), (Bytes{1, 0, 0, 0, 1, 0, 0, 0}));
  // Store of one term: 16-byte head, one 39-byte meta, and two zero-width end offsets (P = 15
  // needs 4 bits, Q = 0 none): one byte.
  uint64_t store_len = read_le<uint64_t>(tail);
  EXPECT_EQ(store_len, 16u + 39u + 1u);
  const uint8_t* store = tail - store_len;
  // Store head: the metas' total byte length, then the term count.
  EXPECT_EQ(read_le<uint64_t>(store), 39u);
  EXPECT_EQ(read_le<uint64_t>(store + 8), 1u);
  const uint8_t* meta = store + 16;
  // Meta fields checked here: the byte offset of the block's records within the packed bits (0 for
  // the first block), the first term's doc_freq, its postings start, its postings length as a u32
  // (25 - 10 = 15), and three bit widths at bytes 36 to 38.
  EXPECT_EQ(read_le<uint64_t>(meta), 0u);
  EXPECT_EQ(read_le<uint32_t>(meta + 8), 3u);
  EXPECT_EQ(read_le<uint64_t>(meta + 12), 10u);
  EXPECT_EQ(read_le<uint32_t>(meta + 20), 15u);
  EXPECT_EQ(Bytes(meta + 36, meta + 39), (Bytes{0, 4, 0}));
  // The byte right after the only meta is the packed record: the postings end offset 15, relative
  // to the block's first start of 10, in four bits.
  EXPECT_EQ(meta[39], 15);
  // The transducer comes first: "a" -> 0 is a 3-byte Single root, 35 bytes in all.
  EXPECT_EQ(section.size(), 35u + store_len + 16u);
}

TEST(TermDictionaryTest, EmptyDictionary) {
  const TermDictionary& empty = TermDictionary::empty();
  EXPECT_EQ(empty.num_terms(), 0u);
  EXPECT_EQ(empty.get("").value(), std::nullopt);
  EXPECT_EQ(empty.get("a").value(), std::nullopt);
  auto s = empty.stream();
  EXPECT_FALSE(s.advance());
  EXPECT_FALSE(s.error());
  // empty() hands back the same instance on every call.
  EXPECT_EQ(&empty, &TermDictionary::empty());
  // A builder without terms writes the 35-byte transducer, u64 0, u64 0, u64 16, u32 1, u32 1.
  Bytes section = build_section({});
  ASSERT_EQ(section.size(), 67u);
  // Offset 51 = 35 + 16 is where the tail starts. Its first word is the store length 16, a bare
  // head with no metas or bits.
  EXPECT_EQ(read_le<uint64_t>(section.data() + 51), 16u);
}

TEST(TermDictionaryTest, BlockBoundaries) {
  std::mt19937_64 rng(1);
  struct Case {
    size_t n;
    size_t metas;
  };
  // metas is the block count ceil(n / 256): 256 terms fit one block, 257 need a second, and 513 a
  // third.
  for (Case c : {Case{1, 1}, Case{255, 1}, Case{256, 1}, Case{257, 2}, Case{513, 3}}) {
    SCOPED_TRACE(c.n);
    auto terms = make_terms(rng, numbered_keys(c.n), 500, 100, 50);
    Bytes section = build_section(terms);
    TermDictionary dict = open_ok(section);
    EXPECT_EQ(dict.num_terms(), c.n);
    const uint8_t* tail = section.data() + section.size() - 16;
    const uint8_t* store = tail - read_le<uint64_t>(tail);
    EXPECT_EQ(read_le<uint64_t>(store), c.metas * 39);
    for (size_t i = 0; i < terms.size(); ++i) {
      // Ordinal lookups must agree with each term's index, including terms that open a block,
      // close one, or sit alone in one.
      ASSERT_EQ(dict.term_ord(terms[i].key).value(), std::optional<uint64_t>(i));
      ASSERT_EQ(dict.term_info_from_ord(i).value(), terms[i].info) << i;
    }
    EXPECT_EQ(collect(dict.stream()), terms);
  }
  // 257 terms: the second block holds only its reference term, so its bits are the two end
  // offsets (one byte here) and its doc_freq width is 0.
  auto terms = make_terms(rng, numbered_keys(257), 100, 0, 1);
  Bytes section = build_section(terms);
  const uint8_t* tail = section.data() + section.size() - 16;
  uint64_t store_len = read_le<uint64_t>(tail);
  // The second meta lies past the store head and the first 39-byte meta.
  const uint8_t* meta2 = tail - store_len + 16 + 39;
  // The packed bits are what remains of the store after its head and two metas (78 bytes).
  uint64_t bits_len = store_len - 16 - 78;
  // The second block's records start one byte before the end of the bits.
  EXPECT_EQ(read_le<uint64_t>(meta2) + 1, bits_len);
  EXPECT_EQ(meta2[36], 0);  // doc_freq width
  EXPECT_EQ(meta2[38], 0);  // positions width: no positions
}

TEST(TermDictionaryTest, BitWidths) {
  // Terms 1..n-1 of a block all with doc_freq 1: width 1; widths follow the largest offsets.
  std::vector<Term> terms;
  // Offsets count from the block's first start. Starting at 7, five ranges of 100 end 500 past it.
  uint64_t start = 7;
  for (int i = 0; i < 5; ++i) {
    terms.push_back({std::string(1, char('a' + i)), {1, {start, start + 100}, {0, 0}}});
    start += 100;
  }
  Bytes section = build_section(terms);
  const uint8_t* tail = section.data() + section.size() - 16;
  const uint8_t* meta = tail - read_le<uint64_t>(tail) + 16;
  EXPECT_EQ(meta[36], 1);  // doc_freq
  EXPECT_EQ(meta[37], 9);  // postings: 500 needs 9 bits
  EXPECT_EQ(meta[38], 0);  // positions
  TermDictionary dict = open_ok(section);
  for (size_t i = 0; i < terms.size(); ++i)
    EXPECT_EQ(dict.get(terms[i].key).value(), terms[i].info);
}

TEST(TermDictionaryTest, OffsetsOfMoreThan56BitsTakeWidth64) {
  // Lengths of the terms' postings and positions ranges, laid back to back: the last end less the
  // first start needs 57 bits or more, which is written at width 64, or exactly 56 bits, which
  // stays 56. Doc freqs of 2 to 3 bits put the 64-bit values at bit positions that are not
  // byte-aligned.
  struct Case {
    std::vector<uint64_t> postings;
    std::vector<uint64_t> positions;
    uint8_t wp;
    uint8_t wq;
  };
  constexpr uint64_t k56 = uint64_t{1} << 56;
  // Case 3 sums to 4 + (2^56 - 5) = 2^56 - 1, which needs 56 bits; case 4 sums to 2^56, which
  // needs 57 and so takes 64. In case 5, postings start at 1000 and end exactly at 1000 +
  // UINT32_MAX + (UINT64_MAX - UINT32_MAX - 1000) = UINT64_MAX.
  const std::vector<Case> cases = {
      {{95, k56, 7, (uint64_t{1} << 62) - 3, 1}, {3, 1, 0, 2, 1}, 64, 3},
      {{4, 9, 1, 2, 3}, {11, uint64_t{1} << 60, 1, 1, UINT64_MAX - (uint64_t{1} << 61)}, 5, 64},
      {{4, k56 - 5}, {0, 0}, 56, 0},
      {{4, k56 - 4}, {0, 0}, 64, 0},
      {{UINT32_MAX, UINT64_MAX - UINT32_MAX - 1000}, {UINT32_MAX, k56 * 2}, 64, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << (&c - cases.data()));
    std::vector<Term> terms;
    uint64_t postings = 1000;
    uint64_t positions = 0;
    uint32_t max_doc_freq = 0;
    for (size_t i = 0; i < c.postings.size(); ++i) {
      TermInfo info;
      // doc_freq is 1 + i % 5. Only terms 1..n-1 count toward the width, since the first term's
      // value sits in the meta. Two terms give a max of 2 (2 bits); five give a max of 5 (3 bits).
      info.doc_freq = static_cast<uint32_t>(1 + i % 5);
      if (i > 0) max_doc_freq = std::max(max_doc_freq, info.doc_freq);
      info.postings_range = {postings, postings + c.postings[i]};
      info.positions_range = {positions, positions + c.positions[i]};
      postings += c.postings[i];
      positions += c.positions[i];
      terms.push_back({fmt::format("t{}", i), info});
    }
    Bytes section = build_section(terms);
    const uint8_t* tail = section.data() + section.size() - 16;
    const uint64_t store_len = read_le<uint64_t>(tail);
    const uint8_t* meta = tail - store_len + 16;
    const uint8_t wd = static_cast<uint8_t>(std::bit_width(max_doc_freq));
    EXPECT_EQ(Bytes(meta + 36, meta + 39), (Bytes{wd, c.wp, c.wq}));
    // Each term after the first packs a doc_freq, a postings value and a positions value, and the
    // block adds one more postings and positions pair for its end offsets. For case 3: 1 * (2 + 56
    // + 0) + 56 = 114 bits, rounded up to 15 bytes.
    const uint64_t bits = (terms.size() - 1) * (uint64_t{wd} + c.wp + c.wq) + c.wp + c.wq;
    EXPECT_EQ(store_len, 16u + 39u + (bits + 7) / 8);
    TermDictionary dict = open_ok(section);
    for (size_t i = 0; i < terms.size(); ++i) {
      ASSERT_EQ(dict.term_info_from_ord(i).value(), terms[i].info) << i;
      ASSERT_EQ(dict.get(terms[i].key).value(), std::optional<TermInfo>(terms[i].info)) << i;
    }
    EXPECT_EQ(collect(dict.stream()), terms);
  }
}

TEST(TermDictionaryTest, RandomTermsMatchAMap) {
  std::mt19937_64 rng(0xd1c7);
  struct Shape {
    size_t n;
    int alphabet;
    size_t max_len;
    uint64_t max_postings;
    uint64_t max_positions;
    uint32_t max_doc_freq;
  };
  // The shapes vary the alphabet (4 letters forces shared prefixes, 256 uses every byte value) and
  // the widths, up to full 32-bit doc_freqs. The last shape has 1200 terms of up to 2^31 each, so
  // cumulative offsets pass 2^32.
  const std::vector<Shape> shapes = {
      {3, 26, 4, 10, 0, 3},
      {700, 4, 10, 5000, 20000, 1000},
      {2000, 256, 4, 1 << 20, 0, ~uint32_t{0}},                      // wide widths, no positions
      {1200, 26, 8, uint64_t{1} << 31, uint64_t{1} << 31, 1 << 20},  // offsets past 2^32
  };
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.n);
    // Alphabet 256 draws any byte, including 0 and 0xFF; otherwise keys use the letters starting
    // at 'a'.
    std::uniform_int_distribution<int> byte(s.alphabet == 256 ? 0 : 'a',
                                            s.alphabet == 256 ? 255 : 'a' + s.alphabet - 1);
    std::vector<std::string> keys;
    for (size_t i = 0; i < s.n; ++i) {
      std::string k(1 + rng() % s.max_len, '\0');
      for (char& c : k) c = static_cast<char>(byte(rng));
      keys.push_back(k);
    }
    auto terms = make_terms(rng, keys, s.max_postings, s.max_positions, s.max_doc_freq);
    // Maps each key to its ordinal and info; make_terms dedups, so index equals ordinal.
    std::map<std::string, std::pair<uint64_t, TermInfo>> model;
    for (size_t i = 0; i < terms.size(); ++i) model[terms[i].key] = {i, terms[i].info};
    TermDictionary dict = open_ok(build_section(terms));

    for (const auto& [k, v] : model) {
      ASSERT_EQ(dict.term_ord(k).value(), std::optional<uint64_t>(v.first));
      ASSERT_EQ(dict.get(k).value(), std::optional<TermInfo>(v.second));
    }
    for (int i = 0; i < 300; ++i) {
      // Lengths 0 to max_len + 1 include the empty key and keys longer than any stored one, so
      // most probes miss.
      std::string k(rng() % (s.max_len + 2), '\0');
      for (char& c : k) c = static_cast<char>(byte(rng));
      auto it = model.find(k);
      ASSERT_EQ(dict.get(k).value(),
                it == model.end() ? std::nullopt : std::optional<TermInfo>(it->second.second));
    }
    std::vector<uint64_t> ords;
    EXPECT_EQ(collect(dict.stream(), &ords), terms);
    for (size_t i = 0; i < ords.size(); ++i) ASSERT_EQ(ords[i], i);

    for (int i = 0; i < 40; ++i) {
      const std::string& lo = terms[rng() % terms.size()].key;
      const std::string& hi = terms[rng() % terms.size()].key;
      // Each bound is absent (0), inclusive (1) or exclusive (2). The expected set comes from
      // filtering the sorted terms by brute force.
      int lower_kind = static_cast<int>(rng() % 3);
      int upper_kind = static_cast<int>(rng() % 3);
      auto builder = dict.range();
      if (lower_kind == 1) builder.ge(lo);
      if (lower_kind == 2) builder.gt(lo);
      if (upper_kind == 1) builder.le(hi);
      if (upper_kind == 2) builder.lt(hi);
      std::vector<Term> expected;
      for (const Term& t : terms) {
        if ((lower_kind == 1 && t.key < lo) || (lower_kind == 2 && t.key <= lo)) continue;
        if ((upper_kind == 1 && t.key > hi) || (upper_kind == 2 && t.key >= hi)) continue;
        expected.push_back(t);
      }
      ASSERT_EQ(collect(builder.into_stream()), expected);
    }

    // A one-byte prefix drawn from the same alphabet as the keys.
    std::string prefix(1, static_cast<char>(byte(rng)));
    std::vector<Term> expected;
    for (const Term& t : terms) {
      if (t.key.starts_with(prefix)) expected.push_back(t);
    }
    auto automaton = std::make_shared<StartsWith>(prefix);
    EXPECT_EQ(collect(dict.search(automaton).into_stream()), expected);

    // Automaton and bounds together, as a fuzzy query restricted to a JSON path does.
    const std::string& lo = terms[rng() % terms.size()].key;
    // lo + "\xff" serves as an exclusive upper bound. The expected list applies the same bounds to
    // the prefix matches, so the search must intersect the automaton with the range.
    std::string hi = lo + "\xff";
    std::vector<Term> bounded;
    for (const Term& t : expected) {
      if (t.key >= lo && t.key < hi) bounded.push_back(t);
    }
    EXPECT_EQ(collect(dict.search(automaton).ge(lo).lt(hi).into_stream()), bounded);
  }
}

TEST(TermDictionaryTest, BrokenCallerPromisesPanic) {
  Bytes out;
  VecWriter writer(out);
  TermDictionaryBuilder builder(writer);
  // The postings of "a" end at 10.
  ASSERT_TRUE(builder.insert("a", {1, {0, 10}, {0, 0}}));
  // Ranges must continue where the previous term's ended.
  ASSERT_TRUE(builder.insert_key("b"));
  // A start of 11 leaves a gap after 10.
  EXPECT_THROW(builder.insert_value({1, {11, 12}, {0, 0}}), Panic);
  // A value without its key.
  TermDictionaryBuilder other(writer);
  EXPECT_THROW(other.insert_value({1, {0, 1}, {0, 0}}), Panic);
  // A block's first term with a range over 4 GiB.
  Bytes out2;
  VecWriter writer2(out2);
  TermDictionaryBuilder big(writer2);
  // A postings length of 2^33 does not fit the meta's u32 length field. insert accepts it, and
  // finish, which writes this block, panics.
  ASSERT_TRUE(big.insert("a", {1, {0, uint64_t{1} << 33}, {0, 0}}));
  EXPECT_THROW((void)big.finish(), Panic);
}

TEST(TermDictionaryTest, OutOfOrderTermsAreIoErrors) {
  Bytes out;
  VecWriter writer(out);
  TermDictionaryBuilder builder(writer);
  ASSERT_TRUE(builder.insert("b", {1, {0, 1}, {0, 0}}));
  auto r = builder.insert_key("a");
  ASSERT_FALSE(r);
  // Ordering errors come back as Io errors of kind Other, not as panics.
  ASSERT_EQ(r.error().kind(), VantrelError::Kind::Io);
  EXPECT_EQ(r.error().io_error().kind(), IoErrorKind::Other);
  EXPECT_EQ(r.error().io_error().display(),
            "Error inserting out-of-order key: a. (Previous key was b.) Keys must be\n"
            "inserted in lexicographic order.");
  // An equal key gets its own message.
  auto dup = builder.insert_key("b");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().io_error().display(), "Error inserting duplicate key: b.");
  // The builder goes on with the next good term.
  ASSERT_TRUE(builder.insert("c", {2, {1, 4}, {0, 0}}));
  ASSERT_TRUE(builder.finish());
  TermDictionary dict = open_ok(out);
  EXPECT_EQ(dict.get("c").value(), (std::optional<TermInfo>(TermInfo{2, {1, 4}, {0, 0}})));
}

TEST(TermDictionaryTest, OpenErrors) {
  Bytes good = build_section({{"a", {1, {0, 3}, {0, 0}}}});
  // Copies the good section with a u32 overwritten from_end bytes before its end: 4 reaches the
  // type word, 8 the version word.
  auto with = [&](size_t from_end, uint32_t value) {
    Bytes b = good;
    write_le<uint32_t>(value, b.data() + b.size() - from_end);
    return b;
  };
  Bytes long_store = good;
  // Sets the store length to the whole section's size, more than the bytes that precede the tail.
  write_le<uint64_t>(good.size(), long_store.data() + good.size() - 16);
  Bytes bad_fst = good;
  bad_fst[0] = 9;  // transducer version
  struct Case {
    const char* name;
    Bytes section;
    IoErrorKind kind;
    std::string text;
  };
  // The 3- and 4-byte sections are shorter than a tail; the 4-byte one holds only a type word of
  // 1.
  const std::vector<Case> cases = {
      {"type 2", with(4, 2), IoErrorKind::Other, "Unsuported dictionary type, expected 1, found 2"},
      {"version 2", with(8, 2), IoErrorKind::Other, "Unsuported fst version, expected 1, found 2"},
      {"3 bytes", Bytes{1, 0, 0}, IoErrorKind::UnexpectedEof, "failed to fill whole buffer"},
      {"type word only", Bytes{1, 0, 0, 0}, IoErrorKind::UnexpectedEof,
       "failed to fill whole buffer"},
      {"store longer than the section", long_store, IoErrorKind::UnexpectedEof,
       "failed to fill whole buffer"},
      {"damaged transducer", bad_fst, IoErrorKind::InvalidData,
       "Fst data is corrupted: Fst(Error opening FST: expected API version 2, got API version 9."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = TermDictionary::open_section(slice_of(c.section));
    ASSERT_FALSE(r);
    ASSERT_EQ(r.error().kind(), VantrelError::Kind::Io);
    EXPECT_EQ(r.error().io_error().kind(), c.kind);
    // Compares only a prefix of the message, since the displayed error may continue past it.
    EXPECT_EQ(r.error().io_error().display().substr(0, c.text.size()), c.text);
  }
}

TEST(TermDictionaryTest, DamagedStoreIsReported) {
  std::mt19937_64 rng(5);
  auto terms = make_terms(rng, numbered_keys(300), 50, 50, 9);
  Bytes good = build_section(terms);
  const size_t tail = good.size() - 16;
  const size_t store = tail - read_le<uint64_t>(good.data() + tail);
  struct Case {
    const char* name;
    size_t pos;  // offset from the store's start
    uint8_t value;
    uint64_t ord;
  };
  // Positions count from the store's start: 16 skips the head, 36 to 38 are the first meta's
  // widths, and 16 + 39 + 37 is the second meta's postings width. Byte 7 is the high byte of the
  // first meta's u64 records offset, so 0x40 there makes the offset at least 2^62. Ord picks a
  // term that reads the damaged block: 1 to 3 in block 0, 299 in block 1.
  const std::vector<Case> cases = {
      {"doc_freq width 57", 16 + 36, 57, 1},
      {"postings width 64", 16 + 37, 64, 2},
      {"block offset past the bits", 16 + 7, 0x40, 3},
      {"second block postings width 0 with records", 16 + 39 + 37, 0, 299},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bad = good;
    bad[store + c.pos] = c.value;
    TermDictionary dict = open_ok(bad);
    // The block's first term comes from its meta and stays readable.
    EXPECT_TRUE(dict.term_info_from_ord(c.ord / 256 * 256).has_value());
    auto r = dict.term_info_from_ord(c.ord);
    if (c.value == 0) {
      // Width 0: all offsets read 0, an empty but valid range; not an error.
      ASSERT_TRUE(r.has_value());
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().io_error().kind(), IoErrorKind::InvalidData);
    // A stream over the damaged block ends with the error instead of ending quietly.
    auto s = dict.stream();
    size_t n = 0;
    while (s.advance()) ++n;
    EXPECT_LT(n, 300u);
    ASSERT_TRUE(s.error().has_value());
  }
  // Ordinals past the last term, e.g. from a damaged transducer.
  TermDictionary dict = open_ok(good);
  // 300 is one past the last ordinal of 300 terms.
  auto past = dict.term_info_from_ord(300);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().io_error().kind(), IoErrorKind::InvalidData);
  // Metas that do not match the number of terms.
  Bytes fewer = good;
  // A term count of 600 needs three metas, but the store holds two (78 bytes).
  write_le<uint64_t>(600, fewer.data() + store + 8);
  auto r = TermDictionary::open_section(slice_of(fewer));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().io_error().display().find("Failed to deserialize terminfoblockmeta"),
            std::string::npos);
}

// The bytes of an undamaged section that a lookup reads: the section tail, what the transducer
// lookup reads, the transducer's key count and the store head (both checked at open) and, for a
// found term, its block meta and, past the block's first term, the block's packed records.
struct SectionReads {
  const Bytes& section;
  // Byte offsets within section: the transducer's length (it ends where the store begins), the
  // store, the packed bits and the tail. section must outlive this object.
  size_t fst_len = 0, store = 0, bits = 0, tail = 0;
  uint64_t num_blocks = 0;

  explicit SectionReads(const Bytes& s) : section(s) {
    tail = s.size() - 16;
    store = tail - static_cast<size_t>(read_le<uint64_t>(s.data() + tail));
    fst_len = store;
    const uint64_t metas_len = read_le<uint64_t>(s.data() + store);
    num_blocks = metas_len / kTermInfoBlockMetaLen;
    // The bits begin after the store's 16-byte head and all the metas.
    bits = store + 16 + static_cast<size_t>(metas_len);
  }
  // A block's records start at the bits' start plus the byte offset stored at the front of that
  // block's meta.
  uint64_t block_bits(uint64_t block) const {
    return bits + read_le<uint64_t>(section.data() + store + 16 + block * kTermInfoBlockMetaLen);
  }
  // Collects the ranges a lookup of key reads. For an ordinal, it adds the block's meta and,
  // unless the ordinal opens a block, that block's records, up to the next block's records or, for
  // the last block, the tail.
  testing_fst::ByteRanges of(std::string_view key, std::optional<uint64_t> ord) const {
    auto reads = testing_fst::fst_lookup_reads(std::span(section.data(), fst_len), key);
    reads.insert(reads.end(),
                 {{tail, section.size()}, {fst_len - 16, fst_len}, {store, store + 16}});
    if (ord) {
      const uint64_t block = *ord / kTermInfoBlockLen;
      const uint64_t meta = store + 16 + block * kTermInfoBlockMetaLen;
      reads.emplace_back(meta, meta + kTermInfoBlockMetaLen);
      // A block's first term comes wholly from its meta, so ordinals 0, 256 and so on read no
      // packed bits.
      if (*ord % kTermInfoBlockLen != 0) {
        reads.emplace_back(block_bits(block),
                           block + 1 < num_blocks ? block_bits(block + 1) : tail);
      }
    }
    return reads;
  }
};

// Every single-byte change and every truncation: an error, or answers that pass the reader's
// checks (keys increasing, ordinals rising, as many terms as declared), and where the change lies
// outside what a lookup reads, the lookup's undamaged answer.
TEST(TermDictionaryTest, EverySingleByteChangeAndTruncation) {
  std::mt19937_64 rng(9);
  std::vector<std::vector<Term>> sets = {
      make_terms(rng, {"a", "ab", "b", "bxz", "c"}, 40, 40, 5),
      make_terms(rng, numbered_keys(260), 30, 0, 3),
  };
  for (const auto& terms : sets) {
    const Bytes good = build_section(terms);
    const SectionReads layout(good);
    // Some 40 terms spread over the set, the last of each term-info block among them.
    std::vector<std::string> probes;
    // step = n / 40 + 1 spreads the probes: every 7th term of 260, and every term of 5.
    const size_t step = terms.size() / 40 + 1;
    for (size_t k = 0; k < terms.size(); ++k) {
      if (k % step == 0 || k % kTermInfoBlockLen == kTermInfoBlockLen - 1) {
        probes.push_back(terms[k].key);
      }
    }
    // Keys absent from both sets, to check misses.
    for (const char* extra : {"zzz", "b0", "term000300"}) probes.push_back(extra);
    // Ordinals at block edges. Those past a set's size are queried but never compared.
    const std::vector<uint64_t> ords = {0, 1, 4, 255, 256, 259};
    TermDictionary undamaged = open_ok(good);
    std::vector<std::optional<TermInfo>> answers;
    std::vector<testing_fst::ByteRanges> probe_reads, ord_reads;
    for (const auto& p : probes) {
      answers.push_back(*undamaged.get(p));
      auto ord = *undamaged.term_ord(p);
      probe_reads.push_back(layout.of(p, ord));
    }
    // Ordinal reads are taken with the empty key, so a change on that key's transducer path is
    // also excused.
    for (uint64_t ord : ords) ord_reads.push_back(layout.of("", ord));

    // changed is the damaged byte's position, or nullopt for a truncation, where only the
    // structural checks apply. A section that fails to open passes. One that opens must return the
    // undamaged answer to every lookup whose bytes the change misses.
    auto check = [&](const Bytes& bytes, std::optional<size_t> changed) {
      auto dict = TermDictionary::open_section(slice_of(bytes));
      if (!dict) return;
      for (size_t i = 0; i < probes.size(); ++i) {
        auto got = dict->get(probes[i]);
        if (changed && !testing_fst::reads_byte(probe_reads[i], *changed)) {
          ASSERT_TRUE(got) << probes[i] << ", byte " << *changed;
          EXPECT_EQ(*got, answers[i]) << probes[i] << ", byte " << *changed;
        }
      }
      for (size_t i = 0; i < ords.size(); ++i) {
        auto got = dict->term_info_from_ord(ords[i]);
        if (changed && ords[i] < terms.size() && !testing_fst::reads_byte(ord_reads[i], *changed)) {
          ASSERT_TRUE(got) << ords[i] << ", byte " << *changed;
          EXPECT_EQ(*got, terms[ords[i]].info) << ords[i] << ", byte " << *changed;
        }
      }
      std::vector<std::string> keys;
      std::vector<uint64_t> stream_ords;
      auto s = dict->stream();
      // The 100000 cap ends the walk if damage makes a stream run on.
      while (s.advance() && keys.size() < 100000) {
        keys.push_back(as_string(s.key()));
        stream_ords.push_back(s.term_ord());
      }
      // Order, count and ordinals are checked only when the stream ended without an error.
      if (!s.error()) {
        EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()) &&
                    std::adjacent_find(keys.begin(), keys.end()) == keys.end());
        EXPECT_EQ(keys.size(), dict->num_terms());
        for (size_t k = 0; k < stream_ords.size(); ++k) EXPECT_EQ(stream_ords[k], k);
      }
      keys.clear();
      // A bounded range stream must stay within its bounds and keep keys and ordinals strictly
      // rising, even if it later ends with an error.
      auto t = dict->range().ge("b").lt("term000200").into_stream();
      uint64_t previous_ord = 0;
      while (t.advance() && keys.size() < 100000) {
        const std::string key = as_string(t.key());
        EXPECT_TRUE(key >= "b" && key < "term000200") << key;
        EXPECT_TRUE(keys.empty() || (keys.back() < key && previous_ord < t.term_ord())) << key;
        keys.push_back(key);
        previous_ord = t.term_ord();
      }
    };
    // Covers every proper prefix, from empty up to one byte short.
    for (size_t len = 0; len < good.size(); ++len) {
      check(Bytes(good.begin(), good.begin() + len), std::nullopt);
    }
    for (size_t pos = 0; pos < good.size(); ++pos) {
      // Tries six values per byte: 0, 0x40, 0x80, 0xFF, the byte with bit 2 flipped, and a random
      // value. One may equal the original byte, in which case every lookup must give the undamaged
      // answer.
      for (int v : {0x00, 0x40, 0x80, 0xFF, good[pos] ^ 0x04, static_cast<int>(rng() & 0xFF)}) {
        Bytes bad = good;
        bad[pos] = static_cast<uint8_t>(v);
        check(bad, pos);
      }
    }
  }
}

TEST(TermDictionaryTest, UnionOfTermStreams) {
  std::mt19937_64 rng(4);
  auto a = make_terms(rng, {"apple", "kiwi", "pear"}, 10, 0, 3);
  auto b = make_terms(rng, {"banana", "kiwi"}, 10, 0, 3);
  TermDictionary da = open_ok(build_section(a));
  TermDictionary db = open_ok(build_section(b));
  std::vector<std::unique_ptr<KeyStream>> streams;
  // Each dictionary's stream is wrapped as a KeyStream so FstStreamUnion can merge them.
  streams.push_back(std::make_unique<TermOrdKeyStream>(da.stream()));
  streams.push_back(std::make_unique<TermOrdKeyStream>(db.stream()));
  FstStreamUnion u(std::move(streams));
  std::vector<std::pair<std::string, size_t>> seen;
  while (u.advance()) seen.emplace_back(as_string(u.key()), u.values().size());
  EXPECT_FALSE(u.error());
  // Keys come out merged in order. "kiwi", present in both dictionaries, appears once with two
  // values.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, size_t>>{
                      {"apple", 1}, {"banana", 1}, {"kiwi", 2}, {"pear", 1}}));
}

// A sink whose k-th operation (write or flush) fails.
class FailingSink final : public Write {
 public:
  // ops_ counts writes and flushes together. Only the call that brings it to fail_at_ fails; later
  // calls succeed again, and a failed write appends nothing.
  explicit FailingSink(int fail_at) : fail_at_(fail_at) {}
  using Write::write_all;
  // The using-declaration keeps the base's other write_all overloads visible beside this override.
  IoResult<void> write_all(std::span<const uint8_t> bytes) override {
    if (++ops_ == fail_at_) return IoFail(IoError::custom(IoErrorKind::Other, "disk full"));
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    return {};
  }
  IoResult<void> flush() override {
    if (++ops_ == fail_at_) return IoFail(IoError::custom(IoErrorKind::Other, "disk full"));
    return {};
  }
  int ops() const { return ops_; }
  const Bytes& out() const { return out_; }

 private:
  int fail_at_;
  int ops_ = 0;
  Bytes out_;
};

// Every write and flush of the section writer may fail: the error reaches the caller unchanged
// from the call that hit it, and a build reports success only when every operation succeeded.
TEST(TermDictionaryTest, SectionWriteErrorsAreReported) {
  std::mt19937_64 rng(17);
  auto terms = make_terms(rng, numbered_keys(300), 40, 40, 7);
  const Bytes expected = build_section(terms);
  // Raises fail_at until a build uses fewer operations than fail_at, meaning none failed.
  // ASSERT_LT at 100 bounds the loop.
  for (int fail_at = 1;; ++fail_at) {
    SCOPED_TRACE(fail_at);
    ASSERT_LT(fail_at, 100);
    FailingSink sink(fail_at);
    TermDictionaryBuilder builder(sink);
    std::optional<VantrelError> error;
    for (const Term& t : terms) {
      auto r = builder.insert(t.key, t.info);
      // Stops at the first failing insert; neither later inserts nor finish run after it.
      if (!r) {
        error = r.error();
        break;
      }
    }
    if (!error) {
      auto r = builder.finish();
      if (!r) error = r.error();
    }
    if (!error) {
      // No operation failed: the section is complete.
      EXPECT_LT(sink.ops(), fail_at);
      EXPECT_EQ(sink.out(), expected);
      break;
    }
    // The failed call was the fail_at-th operation, so at least that many ran.
    EXPECT_GE(sink.ops(), fail_at);
    ASSERT_EQ(error->kind(), VantrelError::Kind::Io);
    EXPECT_EQ(error->io_error().kind(), IoErrorKind::Other);
    // The sink's own message arrives with nothing added.
    EXPECT_EQ(error->io_error().display(), "disk full");
  }
}

// A file-backed sink, standing in for a composite-file section.
class FileWriter final : public Write {
 public:
  // Writes through an ofstream and reports failure from the stream's state after each write and
  // each flush.
  explicit FileWriter(const std::filesystem::path& path) : out_(path, std::ios::binary) {}
  using Write::write_all;
  IoResult<void> write_all(std::span<const uint8_t> bytes) override {
    out_.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    if (!out_) return IoFail(IoError::custom(IoErrorKind::Other, "write failed"));
    return {};
  }
  IoResult<void> flush() override {
    out_.flush();
    if (!out_) return IoFail(IoError::custom(IoErrorKind::Other, "flush failed"));
    return {};
  }

 private:
  std::ofstream out_;
};

TEST(TermDictionaryTest, RoundTripThroughARealFile) {
  // The process id in the name keeps concurrent test processes in separate directories.
  auto dir =
      std::filesystem::temp_directory_path() / ("termdict_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = dir / "seg.term";
  std::mt19937_64 rng(12);
  auto terms = make_terms(rng, numbered_keys(1000), 300, 300, 100);
  {
    // The enclosing scope closes the ofstream before the file is read back.
    FileWriter writer(path);
    TermDictionaryBuilder builder(writer);
    for (const Term& t : terms) ASSERT_TRUE(builder.insert(t.key, t.info));
    ASSERT_TRUE(builder.finish());
  }
  std::ifstream in(path, std::ios::binary);
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove_all(dir);
  // A section inside a larger file: the dictionary must only look at its own slice.
  Bytes file(7 + bytes.size(), 0xAA);
  std::copy(bytes.begin(), bytes.end(), file.begin() + 7);
  // Surrounds the section with 7 bytes of 0xAA before it and 9 of 0xBB after it.
  file.insert(file.end(), 9, 0xBB);
  // The slice from 7 to 7 + size covers just the section, so any read outside it would hit the
  // padding.
  FileSlice section = FileSlice(SharedBytes::copy_of(std::span(file))).slice(7, 7 + bytes.size());
  auto dict = TermDictionary::open_section(section);
  ASSERT_TRUE(dict) << dict.error().display();
  EXPECT_EQ(collect(dict->stream()), terms);
  EXPECT_EQ(dict->get("term000999").value(), std::optional<TermInfo>(terms.back().info));
}

// The ".term" file of a segment: one composite section per indexed field, written through the
// managed directory (footer appended at close) and opened the way the inverted-index reader does.
TEST(TermDictionaryTest, FieldSectionsOfACompositeTermFile) {
  testing::TempDir tmp;
  auto mmap = MmapDirectory::open(tmp.path());
  ASSERT_TRUE(mmap);
  auto dir = ManagedDirectory::wrap(mmap->clone_box());
  ASSERT_TRUE(dir) << dir.error().display();
  std::mt19937_64 rng(21);
  // Field 0 spans two store blocks and has positions; field 2 has a few terms without them;
  // field 1 is not indexed and gets no section.
  const std::map<uint32_t, std::vector<Term>> fields = {
      {0, make_terms(rng, numbered_keys(300), 400, 900, 40)},
      {2, make_terms(rng, {"b", "a", "\xff", "ab", "aa"}, 50, 0, 3)},
  };
  {
    auto handle = dir->open_writer("seg.term");
    ASSERT_TRUE(handle);
    CompositeFileWriter writer(std::move(*handle));
    for (const auto& [field, terms] : fields) {
      // for_field gives each field's builder its own section sink. Each builder finishes before
      // the next field starts.
      TermDictionaryBuilder builder(writer.for_field(field));
      for (const Term& t : terms) {
        // Uses the split form of insert, key first and then its value. make_terms has already
        // sorted field 2's keys, so "\xff" comes last.
        ASSERT_TRUE(builder.insert_key(t.key));
        builder.insert_value(t.info);
      }
      ASSERT_TRUE(builder.finish());
    }
    auto closed = writer.close();
    ASSERT_TRUE(closed) << closed.error().display();
  }

  auto body = dir->open_slice("seg.term");
  ASSERT_TRUE(body) << body.error().debug();
  // Opens the body as a composite file whose sections are keyed by field number.
  auto file = composite_file_open(*body);
  ASSERT_TRUE(file) << file.error().display();
  EXPECT_EQ(file->num_sections(), 2u);
  for (const auto& [field, terms] : fields) {
    SCOPED_TRACE(field);
    auto section = file->open_read(field);
    ASSERT_TRUE(section);
    // The section holds exactly the bytes the builder wrote.
    EXPECT_EQ(section->read_bytes()->to_vector(), build_section(terms));
    auto dict = TermDictionary::open_section(*section);
    ASSERT_TRUE(dict) << dict.error().display();
    EXPECT_EQ(dict->num_terms(), terms.size());
    for (size_t ord = 0; ord < terms.size(); ++ord) {
      EXPECT_EQ(dict->get(terms[ord].key).value(), std::optional<TermInfo>(terms[ord].info));
      EXPECT_EQ(dict->term_ord(terms[ord].key).value(), std::optional<uint64_t>(ord));
      EXPECT_EQ(dict->term_info_from_ord(ord).value(), terms[ord].info);
    }
    EXPECT_EQ(dict->get("absent").value(), std::nullopt);
    std::vector<uint64_t> ords;
    EXPECT_EQ(collect(dict->stream(), &ords), terms);
    for (size_t i = 0; i < ords.size(); ++i) EXPECT_EQ(ords[i], i);
  }

  // A field without a section reads as the shared empty dictionary.
  ASSERT_FALSE(file->open_read(1));
  const TermDictionary& dict = TermDictionary::empty();
  EXPECT_EQ(dict.num_terms(), 0u);
  EXPECT_EQ(dict.get(fields.at(0).front().key).value(), std::nullopt);
  EXPECT_TRUE(collect(dict.stream()).empty());
}

TEST(TermDictionaryTest, SharedAcrossThreads) {
  std::mt19937_64 rng(13);
  auto terms = make_terms(rng, numbered_keys(3000), 100, 0, 50);
  TermDictionary dict = open_ok(build_section(terms));
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    // Each of the 4 threads checks every 4th term from its own start t, then streams the whole
    // dictionary. It also calls empty() at the same time as the other threads. mismatches is
    // atomic because every thread may increment it.
    threads.emplace_back([&, t] {
      (void)TermDictionary::empty();
      for (size_t i = t; i < terms.size(); i += 4) {
        if (dict.get(terms[i].key).value() != std::optional<TermInfo>(terms[i].info)) ++mismatches;
      }
      auto s = dict.stream();
      size_t n = 0;
      while (s.advance()) ++n;
      if (n != terms.size()) ++mismatches;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace vantrel
