// The benchmarks' corpus: the passages of "passages.tsv" (id TAB text), its path from
// FOLIOSCAN_BENCH_PASSAGES, else $HOME/folioscan-bench/passages.tsv; without it 40 MB of 60-word
// passages over a Zipf-like vocabulary stand in. Each passage becomes a document of the
// application's schema (engine/schema/test_schemas.h), the passage as its body.
#pragma once

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/schema/value.h"

namespace vantrel::bench {

inline std::vector<std::string> load_passages() {
  std::string path;
  if (const char* env = std::getenv("FOLIOSCAN_BENCH_PASSAGES")) {
    path = env;
  } else if (const char* home = std::getenv("HOME")) {
    path = std::string(home) + "/folioscan-bench/passages.tsv";
  }
  std::vector<std::string> passages;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const size_t tab = line.find('\t');
    if (tab != std::string::npos) passages.push_back(line.substr(tab + 1));
  }
  if (!passages.empty()) return passages;
  // Stand-in: 40 MB of 60-word passages over a Zipf-like vocabulary.
  std::mt19937 rng(1);
  std::vector<std::string> vocabulary;
  for (int i = 0; i < 50000; ++i) {
    std::string word(1, 'w');
    word += std::to_string(i * 2654435761u % 999983);
    vocabulary.push_back(std::move(word));
  }
  size_t total = 0;
  while (total < 40'000'000) {
    std::string p;
    for (int w = 0; w < 60; ++w) {
      const double u = std::uniform_real_distribution<double>(0, 1)(rng);
      p += vocabulary[static_cast<size_t>(u * u * u * vocabulary.size())];
      p += ' ';
    }
    total += p.size();
    passages.push_back(std::move(p));
  }
  return passages;
}

inline VantrelDocument passage_document(size_t id, const std::string& text) {
  const std::string path = "/home/user/cases/folder" + std::to_string(id % 97) + "/passage" +
                           std::to_string(id) + ".txt";
  VantrelDocument doc;
  doc.add_text(0, "passage" + std::to_string(id) + ".txt");
  doc.add_text(1, path);
  doc.add_text(2, "/home/user/cases");
  doc.add_text(3, "0");
  doc.add_text(4, path + std::string(1, '\0') + "1700000000 0 " + std::to_string(text.size()) +
                      " /home/user/cases");
  doc.add_text(5, text);
  return doc;
}

}  // namespace vantrel::bench
