// The generated folder of the application benchmarks: small text files of real passages (the
// peer corpus when FOLIOSCAN_BENCH_PASSAGES or ~/folioscan-bench names one), shared by the
// indexing, search and page benchmarks so all measure the same set; and the figures a benchmark's
// child process hands its parent.
#pragma once

#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_passages.h"

namespace folioscan::bench {

// Figures a child process passes to its parent: one "key value" line each.
struct Figures {
  std::map<std::string, std::string> values;
  template <class T>
  void set(const std::string& key, const T& value) {
    values[key] = fmt::format("{}", value);
  }
  double num(const std::string& key) const {
    auto found = values.find(key);
    return found == values.end() ? 0.0 : std::strtod(found->second.c_str(), nullptr);
  }
  bool has(const std::string& key) const { return values.contains(key); }
};

inline void save_figures(const Figures& figures, const std::filesystem::path& path) {
  std::ofstream out(path);
  for (const auto& [key, value] : figures.values) out << key << ' ' << value << '\n';
}

inline Figures load_figures(const std::filesystem::path& path) {
  Figures figures;
  std::ifstream in(path);
  for (std::string key, value; in >> key >> value;) figures.values[key] = value;
  return figures;
}

// Runs `args` (the program first, found on PATH) as a child process and waits for it; false
// unless it exited with status 0.
inline bool run_to_success(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::execvp(argv[0], argv.data());
    std::_Exit(127);
  }
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline void write_bench_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "bench: cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

// Consecutive passages from `*next`, joined by line feeds, cut at a space to at most `size` bytes.
inline std::string text_of_size(const std::vector<std::string>& passages, size_t* next,
                                size_t size) {
  std::string text;
  while (text.size() < size) {
    if (!text.empty()) text += '\n';
    text += passages[(*next)++ % passages.size()];
  }
  size_t cut = text.rfind(' ', size);
  if (cut == std::string::npos || cut == 0) cut = size;
  text.resize(cut);
  return text;
}

// `count` files of 1–4 KiB in folders of 100, one in five a .md; their texts in file order.
inline std::vector<std::string> generate_small_files(const std::filesystem::path& docs,
                                                     size_t count,
                                                     const std::vector<std::string>& passages) {
  std::mt19937 rng(17);
  size_t next = 0;
  std::vector<std::string> texts;
  for (size_t i = 0; i < count; ++i) {
    const std::filesystem::path folder = docs / fmt::format("d{:03}", i / 100);
    if (i % 100 == 0) std::filesystem::create_directories(folder);
    const size_t size = 1024 + rng() % 3073;
    texts.push_back(text_of_size(passages, &next, size));
    write_bench_file(folder / fmt::format("f{:05}.{}", i, i % 5 == 0 ? "md" : "txt"), texts.back());
  }
  return texts;
}

}  // namespace folioscan::bench
