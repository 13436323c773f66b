#include "engine/fst/levenshtein_automaton.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/common/utf8.h"
#include "engine/fst/fst.h"

namespace vantrel {
namespace {

std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) {
    utf8::Decoded d = utf8::decode(s, i);
    out.push_back(d.code_point);
    i += d.len;
  }
  return out;
}

// The edit distance over code points by the textbook matrix; a swap of neighbours counts one
// edit when `transposition` (the restricted form: a swapped pair is not edited again). In prefix
// mode, the smallest distance of any prefix of `key`. Distances above 2 come out as 3.
int brute_distance(const std::vector<char32_t>& key, const std::vector<char32_t>& q,
                   bool transposition, bool prefix) {
  const size_t n = q.size();
  if (!prefix && (key.size() > n + 2 || key.size() + 2 < n)) return 3;
  if (prefix && key.size() + 2 < n) return 3;
  // Prefixes longer than n + 2 are more than two edits away.
  const size_t m = prefix ? std::min(key.size(), n + 2) : key.size();
  thread_local std::vector<int> cells;
  cells.assign((m + 1) * (n + 1), 0);
  auto d = [&](size_t k, size_t i) -> int& { return cells[k * (n + 1) + i]; };
  for (size_t i = 0; i <= n; ++i) d(0, i) = static_cast<int>(i);
  int best = d(0, n);
  for (size_t k = 1; k <= m; ++k) {
    d(k, 0) = static_cast<int>(k);
    for (size_t i = 1; i <= n; ++i) {
      int v = std::min(d(k - 1, i) + 1, d(k, i - 1) + 1);
      v = std::min(v, d(k - 1, i - 1) + (key[k - 1] == q[i - 1] ? 0 : 1));
      if (transposition && k >= 2 && i >= 2 && key[k - 1] == q[i - 2] && key[k - 2] == q[i - 1]) {
        v = std::min(v, d(k - 2, i - 2) + 1);
      }
      d(k, i) = v;
    }
    best = std::min(best, d(k, n));
  }
  return std::min(prefix ? best : d(m, n), 3);
}

// Runs the automaton over `key` the way a stream does, stopping at a dead state.
std::optional<uint8_t> run(const LevenshteinAutomaton& a, std::string_view key) {
  Automaton::State s = a.start();
  for (char c : key) {
    if (!a.can_match(s)) return std::nullopt;
    s = a.accept(s, static_cast<uint8_t>(c));
  }
  return a.distance(s);
}

const std::vector<std::string>& word_list() {
  static const std::vector<std::string> kWords = [] {
    std::vector<std::string> out;
    std::ifstream in("/usr/share/dict/american-english");
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(line);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }();
  return kWords;
}

// Characters of 1 to 4 bytes, several pairs sharing their first bytes (é/è, €/₤, 日/旦) so that
// the automaton's paths inside a multi-byte character are exercised.
const std::vector<std::string> kPool = {"a", "b", "c",  "e",  "'", "é", "è",   "ß",
                                        "€", "₤", "日", "旦", "😀", "😁", "\x7f"};

std::string random_word(std::mt19937& rng, size_t min_len, size_t max_len) {
  std::string w;
  size_t len = min_len + rng() % (max_len - min_len + 1);
  for (size_t i = 0; i < len; ++i) w += kPool[rng() % kPool.size()];
  return w;
}

// `word` with `edits` random insertions, deletions, substitutions or swaps of characters.
std::string edited(std::mt19937& rng, const std::string& word, int edits) {
  std::vector<std::string> chars;
  for (char32_t c : code_points(word)) {
    std::string s;
    utf8::append(c, s);
    chars.push_back(s);
  }
  for (int e = 0; e < edits; ++e) {
    size_t pos = chars.empty() ? 0 : rng() % chars.size();
    switch (rng() % 4) {
      case 0:
        chars.insert(chars.begin() + static_cast<long>(pos), kPool[rng() % kPool.size()]);
        break;
      case 1:
        if (!chars.empty()) chars.erase(chars.begin() + static_cast<long>(pos));
        break;
      case 2:
        if (!chars.empty()) chars[pos] = kPool[rng() % kPool.size()];
        break;
      default:
        if (pos + 1 < chars.size()) std::swap(chars[pos], chars[pos + 1]);
        break;
    }
  }
  std::string out;
  for (const std::string& c : chars) out += c;
  return out;
}

struct Corpus {
  std::vector<std::string> queries;
  std::vector<std::string> keys;  // sorted, distinct
  std::vector<std::vector<char32_t>> key_chars;
};

const Corpus& corpus() {
  static const Corpus kCorpus = [] {
    Corpus c;
    std::mt19937 rng(20240611);
    const auto& words = word_list();
    std::vector<std::string> keys;
    for (size_t i = 0; i < words.size(); i += 12) keys.push_back(words[i]);
    std::vector<std::string> queries = {"", "a", "é", "ab", "日本", "a€😀", "e'è"};
    for (int i = 0; i < 8 && !words.empty(); ++i) queries.push_back(words[rng() % words.size()]);
    queries.push_back("contrct");
    queries.push_back("internationalization");  // 20 code points
    for (int i = 0; i < 5; ++i) queries.push_back(random_word(rng, 1, 6));
    for (int i = 0; i < 4 && !words.empty(); ++i) {
      queries.push_back(edited(rng, words[rng() % words.size()], 1 + static_cast<int>(rng() % 2)));
    }
    // Near and far neighbours of every query, so that each distance is met.
    for (const std::string& q : queries) {
      keys.push_back(q);
      for (int e = 1; e <= 3; ++e) {
        for (int k = 0; k < 6; ++k) keys.push_back(edited(rng, q, e));
      }
      keys.push_back(q + random_word(rng, 1, 3));
      keys.push_back(edited(rng, q, 1) + random_word(rng, 1, 3));
    }
    for (int i = 0; i < 2000; ++i) keys.push_back(random_word(rng, 0, 5));
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    c.queries = std::move(queries);
    c.keys = std::move(keys);
    for (const std::string& k : c.keys) c.key_chars.push_back(code_points(k));
    return c;
  }();
  return kCorpus;
}

struct Mode {
  uint8_t distance;
  bool transposition;
  bool prefix;
};

std::string mode_name(const Mode& m) {
  return "d" + std::to_string(m.distance) + (m.transposition ? "_swap1" : "_swap2") +
         (m.prefix ? "_prefix" : "_full");
}

// Parameter: (transposition cost one, prefix mode); each case checks distances 0, 1 and 2.
class LevenshteinModel : public ::testing::TestWithParam<std::pair<bool, bool>> {};

TEST_P(LevenshteinModel, AcceptsExactlyTheKeysWithinTheDistance) {
  const auto [transposition, prefix] = GetParam();
  ASSERT_GT(word_list().size(), 50000u) << "wamerican word list missing";
  const Corpus& c = corpus();
  size_t matches[3] = {};
  for (const std::string& q : c.queries) {
    std::shared_ptr<const LevenshteinAutomaton> automata[3];
    for (uint8_t d = 0; d < 3; ++d) {
      const auto& builder = LevenshteinBuilderCache::get(d, transposition);
      automata[d] = prefix ? builder.build_prefix_dfa(q) : builder.build_dfa(q);
    }
    const std::vector<char32_t> qc = code_points(q);
    for (size_t k = 0; k < c.keys.size(); ++k) {
      const int want = brute_distance(c.key_chars[k], qc, transposition, prefix);
      for (uint8_t d = 0; d < 3; ++d) {
        std::optional<uint8_t> got = run(*automata[d], c.keys[k]);
        ASSERT_EQ(automata[d]->accepts(c.keys[k]), got.has_value()) << c.keys[k];
        if (want <= d) {
          ++matches[d];
          ASSERT_EQ(got, std::optional<uint8_t>(static_cast<uint8_t>(want)))
              << mode_name({d, transposition, prefix}) << " query \"" << q << "\" key \""
              << c.keys[k] << "\"";
        } else {
          ASSERT_EQ(got, std::nullopt) << mode_name({d, transposition, prefix}) << " query \"" << q
                                       << "\" key \"" << c.keys[k] << "\"";
        }
      }
    }
  }
  // Every query meets keys at each distance.
  EXPECT_GE(matches[0], c.queries.size());
  EXPECT_GT(matches[1], matches[0]);
  EXPECT_GT(matches[2], matches[1]);
}

INSTANTIATE_TEST_SUITE_P(AllModes, LevenshteinModel,
                         ::testing::Values(std::pair{false, false}, std::pair{false, true},
                                           std::pair{true, false}, std::pair{true, true}),
                         [](const auto& info) {
                           return std::string(info.param.first ? "swap1" : "swap2") +
                                  (info.param.second ? "_prefix" : "_full");
                         });

TEST(LevenshteinAutomaton, StreamsTheAcceptedKeysOfATransducer) {
  const auto& keys = corpus().keys;
  std::vector<std::pair<std::string, uint64_t>> entries;
  for (size_t i = 0; i < keys.size(); ++i) entries.emplace_back(keys[i], i);
  auto bytes = FstBuilder::build_in_memory(entries);
  ASSERT_TRUE(bytes.has_value());
  auto fst = Fst::open(SharedBytes::from_vector(std::move(*bytes)));
  ASSERT_TRUE(fst.has_value());
  // The keyword search's mode against the edit distances themselves; another mode against the
  // automaton's own verdict, which the model test above holds to the edit distances.
  for (Mode mode : {Mode{1, true, true}, Mode{2, false, false}}) {
    const bool brute = mode.prefix;
    const auto& builder = LevenshteinBuilderCache::get(mode.distance, mode.transposition);
    for (const std::string& q : corpus().queries) {
      std::shared_ptr<const LevenshteinAutomaton> a =
          mode.prefix ? builder.build_prefix_dfa(q) : builder.build_dfa(q);
      std::vector<std::pair<std::string, uint64_t>> want;
      const std::vector<char32_t> qc = code_points(q);
      for (size_t i = 0; i < keys.size(); ++i) {
        const bool accepted = brute ? brute_distance(corpus().key_chars[i], qc, mode.transposition,
                                                     mode.prefix) <= mode.distance
                                    : a->accepts(keys[i]);
        if (accepted) want.emplace_back(keys[i], i);
      }
      std::vector<std::pair<std::string, uint64_t>> got;
      FstStream stream = fst->range(Bound::unbounded(), Bound::unbounded(), a);
      while (stream.advance()) {
        auto k = stream.key();
        got.emplace_back(std::string(k.begin(), k.end()), stream.value());
      }
      ASSERT_FALSE(stream.error().has_value());
      ASSERT_EQ(got, want) << mode_name(mode) << " query \"" << q << "\"";
    }
  }
}

TEST(LevenshteinAutomaton, WorkedExamples) {
  struct Case {
    uint8_t distance;
    bool transposition;
    bool prefix;
    std::string text;
    std::string key;
    bool accepted;
  };
  const Case cases[] = {
      // A missing letter, then any continuation in prefix mode.
      {1, true, true, "contrct", "contract", true},
      {1, true, true, "contrct", "contracts", true},
      {1, true, true, "contrct", "contractual", true},
      {1, true, false, "contrct", "contracts", false},
      {1, true, true, "contrct", "cotnrct", true},
      {1, true, true, "contrct", "cntrct", true},
      {1, true, true, "contrct", "cxtract", false},
      // Distance 0 in prefix mode: exactly the keys that begin with the text.
      {0, false, true, "law", "law", true},
      {0, false, true, "law", "lawyer", true},
      {0, false, true, "law", "la", false},
      {0, false, true, "law", "alaw", false},
      {0, false, false, "law", "lawyer", false},
      // Characters, not bytes: an accent is one substitution.
      {1, false, false, "café", "cafe", true},
      {1, false, false, "cafe", "café", true},
      {0, false, false, "café", "cafe", false},
      {1, false, false, "日本語", "日本", true},
      {1, false, false, "日本語", "日本人", true},
      {1, false, false, "日本語", "本日語", false},
      {1, true, false, "日本語", "本日語", true},
      // A swap is one edit only when asked, two otherwise.
      {1, true, false, "abcd", "abdc", true},
      {1, false, false, "abcd", "abdc", false},
      {2, false, false, "abcd", "abdc", true},
      // The restricted form: a swapped pair is not edited again ("ca" -> "abc" needs three).
      {2, true, false, "ca", "abc", false},
      // The empty text.
      {1, false, false, "", "x", true},
      {1, false, false, "", "xy", false},
      {0, false, true, "", "anything", true},
  };
  for (const Case& c : cases) {
    const auto& b = LevenshteinBuilderCache::get(c.distance, c.transposition);
    auto a = c.prefix ? b.build_prefix_dfa(c.text) : b.build_dfa(c.text);
    EXPECT_EQ(run(*a, c.key).has_value(), c.accepted)
        << "d" << int{c.distance} << " swap1=" << c.transposition << " prefix=" << c.prefix << " \""
        << c.text << "\" / \"" << c.key << "\"";
  }
}

TEST(LevenshteinAutomaton, IllFormedKeysAreRejectedUnlessAPrefixAlreadyMatched) {
  const auto& b = LevenshteinBuilderCache::get(1, true);
  auto full = b.build_dfa("ab");
  auto prefix = b.build_prefix_dfa("ab");
  for (std::string key : {std::string("a\x80"), std::string("a\xC3"), std::string("a\xFF"),
                          std::string("\xE2\x82"), std::string("a\xC3\x28")}) {
    EXPECT_FALSE(run(*full, key).has_value()) << key;
    EXPECT_FALSE(run(*prefix, key).has_value()) << key;
  }
  // After "ab" every byte string continues a match.
  EXPECT_EQ(run(*prefix, "ab\xFF\x80"), std::optional<uint8_t>(0));
  // A structurally complete but overlong form is one other character.
  EXPECT_EQ(run(*full, "a\xC1\x81"), std::optional<uint8_t>(1));
  // The dead state is the only one from which nothing is accepted.
  EXPECT_FALSE(full->can_match(full->accept(full->start(), 0xFF)));
  EXPECT_EQ(full->accept(LevenshteinAutomaton::kDeadState, 'a'), LevenshteinAutomaton::kDeadState);
}

TEST(LevenshteinAutomaton, OnlyTheDeadStateCannotReachAMatch) {
  // Streams prune a subtree when `can_match` is false: that must never hide a key, and should
  // not walk into subtrees that cannot match. Every state reachable by any byte string is
  // checked against a search over the whole byte table.
  for (Mode mode : {Mode{1, true, true}, Mode{2, true, false}, Mode{0, false, false}}) {
    const auto& b = LevenshteinBuilderCache::get(mode.distance, mode.transposition);
    for (const char* text : {"", "a€😀", "contrct", "日本語", "e'è"}) {
      auto a = mode.prefix ? b.build_prefix_dfa(text) : b.build_dfa(text);
      std::vector<std::vector<Automaton::State>> preds(a->num_states());
      std::vector<bool> seen(a->num_states());
      std::vector<Automaton::State> todo = {a->start()};
      seen[a->start()] = true;
      while (!todo.empty()) {
        Automaton::State s = todo.back();
        todo.pop_back();
        for (int byte = 0; byte < 256; ++byte) {
          Automaton::State t = a->accept(s, static_cast<uint8_t>(byte));
          ASSERT_LT(t, a->num_states());
          preds[t].push_back(s);
          if (!seen[t]) {
            seen[t] = true;
            todo.push_back(t);
          }
        }
      }
      std::vector<bool> reaches(a->num_states());
      for (Automaton::State s = 0; s < a->num_states(); ++s) {
        if (seen[s] && a->is_match(s)) {
          reaches[s] = true;
          todo.push_back(s);
        }
      }
      while (!todo.empty()) {
        Automaton::State s = todo.back();
        todo.pop_back();
        for (Automaton::State p : preds[s]) {
          if (!reaches[p]) {
            reaches[p] = true;
            todo.push_back(p);
          }
        }
      }
      for (Automaton::State s = 0; s < a->num_states(); ++s) {
        if (seen[s]) {
          EXPECT_EQ(a->can_match(s), reaches[s]) << mode_name(mode) << " " << text;
        }
      }
    }
  }
}

TEST(LevenshteinBuilderCache, BuildsEachBuilderOnceForAllThreads) {
  std::vector<const LevenshteinAutomatonBuilder*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] { seen[i] = &LevenshteinBuilderCache::get(2, i % 2 == 0); });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i], &LevenshteinBuilderCache::get(2, i % 2 == 0));
    EXPECT_EQ(seen[i]->max_distance(), 2);
    EXPECT_EQ(seen[i]->transposition_cost_one(), i % 2 == 0);
  }
  EXPECT_NE(&LevenshteinBuilderCache::get(0, false), &LevenshteinBuilderCache::get(0, true));
}

}  // namespace
}  // namespace vantrel
