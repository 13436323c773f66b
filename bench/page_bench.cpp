// page_bench: the application's figures as the user meets them, at the page. The real shell,
// page, bridge and dispatcher run under a private Xvfb in child processes of this program, each
// with a fresh environment under one temporary folder, and the page is steered by script:
//   - start to page loaded: the program's start of the shell (make_shell_builder, the
//     configuration thread, run) to the page-loaded hook, each start in a fresh process;
//   - the first index through the page (the page's own addFolder, which invokes `add_folder`) of
//     an acceptance-like folder (the extraction fixtures and a few md/txt/htm/html files) and of
//     the generated small files: wall time in the page to the "Done — …" summary;
//   - re-indexing the unchanged folders through the page's Re-index against `find -printf`;
//   - keyword and exact search latency measured inside the page around the bridge call that the
//     page makes for `search_documents` (limit 25, the ticked folders), against `grep -rF -l`;
//   - peak resident memory of the application process after indexing and after the searches;
//   - the size of the index against the bytes of the indexed files.
// A plain program that prints one table; a run takes a few minutes. It starts its own Xvfb, so it
// needs no display, and removes what it wrote under /tmp.
//
//   page_bench [FILES]    FOLIOSCAN_PAGE_BENCH_FILES=N (10000: the generated small files)
//                         FOLIOSCAN_PAGE_BENCH_STARTS=N (5 starts per start figure)
//                         FOLIOSCAN_PAGE_BENCH_QUERIES=N (80 per keyword kind, 3 x N exact)
//                         KEEP=1 (leave the temporary folder and the children's logs)
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bench/app_bench_files.h"
#include "bench/bench_passages.h"
#include "src/app.h"
#include "src/setup.h"
#include "tests/window/window_driver.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using folioscan::bench::Figures;
using folioscan::bench::load_figures;
using folioscan::bench::save_figures;
using folioscan::testing::js;
using folioscan::testing::json_text;

// Children that outlive these are stuck; the parent then reports the case as failed.
constexpr unsigned kStartChildSeconds = 120;
constexpr unsigned kMainChildSeconds = 1200;
constexpr int kIndexWaitMs = 900'000;

struct BenchFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& message) { throw BenchFailure(message); }

size_t env_count(const char* name, size_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || text[0] == '\0') return fallback;
  const size_t value = std::strtoull(text, nullptr, 10);
  return value == 0 ? fallback : value;
}

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Peak and current resident memory of this process image in bytes (VmHWM, VmRSS): the WebKit
// helper processes are processes of their own and are not counted.
uint64_t status_bytes(std::string_view key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key, 0) == 0) {
      return std::strtoull(line.c_str() + key.size(), nullptr, 10) * 1024;
    }
  }
  return 0;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

std::string shell_quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(samples.size())));
  return samples[std::min(rank == 0 ? 0 : rank - 1, samples.size() - 1)];
}

double ms_of(const std::string& command) {
  const auto start = Clock::now();
  if (std::system(command.c_str()) == -1) fail("could not run: " + command);
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// ---- the queries, drawn from the generated texts by the parent -------------------------------

struct Query {
  std::string kind;  // one, two, typo, prefix, exact
  std::string text;
  bool exact = false;
};

// The words of a text: runs of ASCII letters and digits, with their byte ranges.
std::vector<std::pair<size_t, size_t>> word_spans(const std::string& text) {
  std::vector<std::pair<size_t, size_t>> spans;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && !std::isalnum(static_cast<unsigned char>(text[i]))) ++i;
    size_t j = i;
    while (j < text.size() && std::isalnum(static_cast<unsigned char>(text[j]))) ++j;
    if (j > i) spans.emplace_back(i, j);
    i = j;
  }
  return spans;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// `per_kind` keyword queries of each kind (one word, two adjacent words, a word with one letter
// changed, the start of a long word) and 3 x `per_kind` exact phrases of 2 to 5 words as they
// stand in a text (no line break inside, spaces and punctuation kept).
std::vector<Query> draw_queries(const std::vector<std::string>& texts, size_t per_kind) {
  std::mt19937 rng(29);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  std::map<std::string, size_t> made;
  std::vector<Query> queries;
  auto add = [&](const std::string& kind, std::string text, size_t wanted) {
    if (made[kind] >= wanted) return;
    ++made[kind];
    queries.push_back({kind, std::move(text), kind == "exact"});
  };
  const size_t exact_wanted = 3 * per_kind;
  for (size_t attempt = 0; attempt < 200 * per_kind; ++attempt) {
    const std::string& text = texts[pick(texts.size())];
    const auto spans = word_spans(text);
    if (spans.size() < 6) continue;
    const size_t at = pick(spans.size() - 5);
    const auto [from, to] = spans[at];
    const std::string word = lower(text.substr(from, to - from));
    const std::string next =
        lower(text.substr(spans[at + 1].first, spans[at + 1].second - spans[at + 1].first));
    switch (attempt % 5) {
      case 0:
        if (word.size() >= 3) add("one", word, per_kind);
        break;
      case 1:
        if (word.size() >= 3 && next.size() >= 3) add("two", word + " " + next, per_kind);
        break;
      case 2:
        if (word.size() >= 5) {
          std::string typo = word;
          const size_t where = 1 + pick(typo.size() - 2);
          typo[where] = typo[where] == 'x' ? 'z' : 'x';
          add("typo", typo, per_kind);
        }
        break;
      case 3:
        if (word.size() >= 7) add("prefix", word.substr(0, 4 + pick(word.size() - 6)), per_kind);
        break;
      default: {
        const size_t words = 2 + pick(4);
        const std::string phrase = text.substr(from, spans[at + words - 1].second - from);
        if (phrase.find('\n') == std::string::npos && phrase.size() <= 60) {
          add("exact", phrase, exact_wanted);
        }
      }
    }
    if (queries.size() == 4 * per_kind + exact_wanted) break;
  }
  return queries;
}

void save_queries(const std::vector<Query>& queries, const fs::path& path) {
  std::ofstream out(path, std::ios::binary);
  for (const Query& q : queries) out << q.kind << '\t' << q.text << '\n';
}

std::vector<Query> load_queries(const fs::path& path) {
  std::vector<Query> queries;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    Query q{line.substr(0, tab), line.substr(tab + 1)};
    q.exact = q.kind == "exact";
    queries.push_back(std::move(q));
  }
  return queries;
}

// ---- the generated folders -------------------------------------------------------------------

// The extraction fixtures (every document kind the tests carry) and a few md/txt/htm/html files.
void make_acceptance_folder(const fs::path& folder, const std::vector<std::string>& passages) {
  fs::create_directories(folder);
  const fs::path fixtures = fs::path(FOLIOSCAN_SOURCE_DIR) / "tests" / "fixtures" / "extract";
  for (const auto& entry : fs::directory_iterator(fixtures)) {
    const std::string ext = entry.path().extension().string();
    if (!entry.is_regular_file() || ext == ".sh" || ext == ".py") continue;
    fs::copy_file(entry.path(), folder / entry.path().filename());
  }
  size_t next = 5000;
  const std::vector<std::pair<std::string, std::string>> plain = {
      {"notes.md", "# Notes\n\n"},
      {"brief.md", "## Brief\n\n"},
      {"minutes.txt", ""},
      {"call.txt", ""},
      {"exhibit.htm", "<html><body><p>"},
      {"ruling.html", "<p>"}};
  for (const auto& [name, head] : plain) {
    const std::string body = folioscan::bench::text_of_size(passages, &next, 6000);
    const bool html = name.ends_with("htm") || name.ends_with("html");
    folioscan::bench::write_bench_file(folder / name,
                                       head + body + (html ? "</p></body></html>\n" : "\n"));
  }
}

struct TreeSize {
  uint64_t files = 0;
  uint64_t bytes = 0;   // apparent
  uint64_t blocks = 0;  // on disk, as du counts it
};

TreeSize tree_size(const fs::path& root) {
  TreeSize size;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    ++size.files;
    size.bytes += static_cast<uint64_t>(st.st_size);
    size.blocks += static_cast<uint64_t>(st.st_blocks) * 512;
  }
  return size;
}

// ---- the children ----------------------------------------------------------------------------

// One start: the program's own start of the shell, timed to the page-loaded hook; the window
// closes at once. `spawn_ns` is the parent's clock just before it forked this process.
int start_child(const fs::path& root, const std::string& display, int64_t spawn_ns,
                const fs::path& out) {
  ::alarm(kStartChildSeconds);
  folioscan::testing::isolate_environment(root, display);
  const int64_t shell_start = now_ns();
  folioscan::limit_malloc_arenas();  // as `run` does
  auto builder = folioscan::make_shell_builder();
  if (!builder) return 1;
  auto config = folioscan::build_config_on_thread(&folioscan::app_config);
  if (!config) return 1;
  int64_t loaded = 0;
  builder->on_page_loaded([&](const folioscan::shell::WindowControl& control) {
    loaded = now_ns();
    control.quit();
  });
  auto status = builder->run(std::move(*config));
  if (!status || loaded == 0) {
    std::fprintf(stderr, "page_bench start: %s\n", status ? "no page" : status.error().c_str());
    return 1;
  }
  Figures figures;
  figures.set("shell_ms", static_cast<double>(loaded - shell_start) / 1e6);
  figures.set("exec_ms", static_cast<double>(loaded - spawn_ns) / 1e6);
  save_figures(figures, out);
  return 0;
}

// Page helpers: `__benchIndex(start)` runs an indexing action the way the page runs it and
// leaves "ms|status" in `__benchDone`, the time from the call to the summary in the status line.
const char* kPageHelpers = R"JS(
window.__benchIndex = (start) => {
  window.__benchDone = null;
  const status = document.getElementById('index-status-text');
  let doneAt = null;
  const t0 = performance.now();
  const watch = new MutationObserver(() => {
    if (doneAt === null && /^(Done|Cancelled) — /.test(status.textContent)) {
      doneAt = performance.now();
    }
  });
  watch.observe(status, {childList: true, characterData: true, subtree: true});
  Promise.resolve(start()).then(() => {
    watch.disconnect();
    window.__benchDone = ((doneAt === null ? performance.now() : doneAt) - t0) + '|' +
        status.textContent;
  });
};
return null;
)JS";

struct IndexFigures {
  double ms = 0;
  uint64_t indexed = 0, unchanged = 0, removed = 0, skipped = 0, total = 0;
};

// The JSON string a page script answered, without its quotes (the texts here need no escapes).
std::string page_text(const std::string& json) {
  if (json.size() < 2 || json.front() != '"' || json.back() != '"') fail("page answered " + json);
  return json.substr(1, json.size() - 2);
}

IndexFigures index_through_page(const std::string& call) {
  js("__benchIndex(() => " + call + "); return null;");
  if (!folioscan::testing::wait_js("window.__benchDone !== null", kIndexWaitMs)) {
    fail("no summary after " + call);
  }
  const std::string answer = page_text(js("return window.__benchDone;"));
  const size_t bar = answer.find('|');
  IndexFigures figures;
  figures.ms = std::strtod(answer.c_str(), nullptr);
  const std::string status = answer.substr(bar + 1);
  // "Done — {indexed} indexed, {unchanged} unchanged, {removed} removed, {skipped} skipped
  // ({total} files scanned)."
  std::vector<uint64_t> n;
  for (size_t i = 0; i < status.size();) {
    if (!std::isdigit(static_cast<unsigned char>(status[i]))) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < status.size() && std::isdigit(static_cast<unsigned char>(status[j]))) ++j;
    n.push_back(std::strtoull(status.substr(i, j - i).c_str(), nullptr, 10));
    i = j;
  }
  if (!status.starts_with("Done — ") || n.size() != 5) fail(call + " ended with: " + status);
  figures.indexed = n[0];
  figures.unchanged = n[1];
  figures.removed = n[2];
  figures.skipped = n[3];
  figures.total = n[4];
  return figures;
}

// Memory at one point of the run: peak, now, and now split into anonymous and file-backed pages
// (the index's mapped segment files are file-backed).
void set_memory_figures(Figures& figures, const std::string& when) {
  figures.set("rss_hwm_" + when, status_bytes("VmHWM:"));
  figures.set("rss_" + when, status_bytes("VmRSS:"));
  figures.set("rss_anon_" + when, status_bytes("RssAnon:"));
  figures.set("rss_file_" + when, status_bytes("RssFile:"));
}

void set_index_figures(Figures& figures, const std::string& prefix, const IndexFigures& run) {
  figures.set(prefix + "_ms", run.ms);
  figures.set(prefix + "_indexed", run.indexed);
  figures.set(prefix + "_unchanged", run.unchanged);
  figures.set(prefix + "_skipped", run.skipped);
  figures.set(prefix + "_total", run.total);
}

// Runs the queries in the page, each timed around the bridge call that the page makes; "kind ms
// hits" per query, joined by ';'.
std::string search_in_page(const std::vector<Query>& queries) {
  std::string list = "[";
  for (const Query& q : queries) {
    list.append("[").append(json_text(q.kind)).append(",").append(json_text(q.text));
    list.append(q.exact ? ",true]," : ",false],");
  }
  list += "]";
  return page_text(js("const queries = " + list +
                      ";\n"
                      "const folders = selectedFolders();\n"
                      "const out = [];\n"
                      "for (const [kind, query, exact] of queries) {\n"
                      "  const t0 = performance.now();\n"
                      "  const hits = await window.folioscanShell.invoke('search_documents',\n"
                      "      {query, folders, limit: 25, exact});\n"
                      "  out.push(kind + ' ' + (performance.now() - t0) + ' ' + hits.length);\n"
                      "}\n"
                      "return out.join(';');"));
}

int drive_page(const fs::path& work, const fs::path& data_dir, Figures& figures) {
  const fs::path accept = work / "acceptance";
  const fs::path docs = work / "docs";
  js(kPageHelpers);
  if (!folioscan::testing::wait_js("document.querySelector('.folder-empty')", 60'000)) {
    fail("the page did not list its folders");
  }
  set_memory_figures(figures, "loaded");

  // The first index of each folder, as the page adds a chosen folder.
  set_index_figures(figures, "accept", index_through_page("addFolder(" + json_text(accept) + ")"));
  set_index_figures(figures, "docs", index_through_page("addFolder(" + json_text(docs) + ")"));
  set_memory_figures(figures, "indexed");

  // Re-indexing the unchanged folders, alternating with find over the same trees (both warm).
  const std::string find = "find " + shell_quote(accept.string()) + " " +
                           shell_quote(docs.string()) + " -type f -printf '%T@ %s\\n' > /dev/null";
  (void)ms_of(find);
  std::vector<double> reindex, found;
  for (int rep = 0; rep < 5; ++rep) {
    const IndexFigures again = index_through_page("reindexAll()");
    if (again.indexed != 0 || again.unchanged != again.total) fail("re-index read files again");
    reindex.push_back(again.ms);
    found.push_back(ms_of(find));
  }
  figures.set("reindex_ms", percentile(reindex, 0.5));
  figures.set("find_ms", percentile(found, 0.5));

  // Searches: a few to warm up, then every query once.
  std::vector<Query> queries = load_queries(work / "queries.tsv");
  if (queries.empty()) fail("no queries");
  std::vector<Query> warm(queries.begin(), queries.begin() + std::min<size_t>(10, queries.size()));
  (void)search_in_page(warm);
  std::map<std::string, std::vector<double>> samples;
  std::map<std::string, size_t> no_hits;
  // Keyword queries first, then the exact ones, with the memory after each set.
  for (const bool exact : {false, true}) {
    std::vector<Query> set;
    std::copy_if(queries.begin(), queries.end(), std::back_inserter(set),
                 [&](const Query& q) { return q.exact == exact; });
    std::stringstream lines(search_in_page(set));
    for (std::string line; std::getline(lines, line, ';');) {
      std::istringstream fields(line);
      std::string kind;
      double ms = 0;
      size_t hits = 0;
      fields >> kind >> ms >> hits;
      samples[kind].push_back(ms);
      if (kind != "exact") samples["keyword-all"].push_back(ms);
      if (hits == 0) ++no_hits[kind];
    }
    set_memory_figures(figures, exact ? "exact" : "keyword");
  }
  // The keyword set once more: memory that keeps growing here grows per search.
  {
    std::vector<Query> again;
    std::copy_if(queries.begin(), queries.end(), std::back_inserter(again),
                 [](const Query& q) { return !q.exact; });
    (void)search_in_page(again);
    set_memory_figures(figures, "again");
  }
  for (const auto& [kind, ms] : samples) {
    figures.set("q_" + kind + "_n", ms.size());
    figures.set("q_" + kind + "_p50", percentile(ms, 0.5));
    figures.set("q_" + kind + "_p95", percentile(ms, 0.95));
    figures.set("q_" + kind + "_max", percentile(ms, 1.0));
    double sum = 0;
    for (double one : ms) sum += one;
    figures.set("q_" + kind + "_mean", sum / static_cast<double>(ms.size()));
    figures.set("q_" + kind + "_nohits", no_hits[kind]);
  }

  // grep over the same files for a few of the exact needles (each once warm, then timed).
  std::vector<double> grep;
  size_t needles = 0;
  for (const Query& q : queries) {
    if (!q.exact || q.text.starts_with('-')) continue;
    const std::string command = "grep -rF -l " + shell_quote(q.text) + " " +
                                shell_quote(accept.string()) + " " + shell_quote(docs.string()) +
                                " > /dev/null";
    (void)ms_of(command);
    grep.push_back(ms_of(command));
    if (++needles == 7) break;
  }
  figures.set("grep_ms", percentile(grep, 0.5));
  figures.set("grep_needles", grep.size());

  const TreeSize index = tree_size(data_dir / folioscan::kIndexFolderName);
  const TreeSize texts_a = tree_size(accept);
  const TreeSize texts_d = tree_size(docs);
  figures.set("index_bytes", index.bytes);
  figures.set("index_disk", index.blocks);
  figures.set("index_files", index.files);
  figures.set("text_bytes", texts_a.bytes + texts_d.bytes);
  figures.set("text_files", texts_a.files + texts_d.files);
  return 0;
}

// The main case: the window with the real dispatcher over a fresh data folder, steered by script.
int main_child(const fs::path& root, const std::string& display, const fs::path& work,
               const fs::path& out) {
  ::alarm(kMainChildSeconds);
  folioscan::testing::isolate_environment(root, display);
  folioscan::testing::set_default_timeout_ms(60'000);
  folioscan::limit_malloc_arenas();  // as `run` does
  auto builder = folioscan::make_shell_builder();
  if (!builder) return 1;
  auto config = folioscan::build_config_on_thread(&folioscan::app_config);
  if (!config) return 1;
  Figures figures;
  const fs::path data_dir = root / "data" / "com.folioscan.app";
  const int status =
      folioscan::testing::run_in_window(*builder, std::move(*config), "page_bench", [&] {
        try {
          return drive_page(work, data_dir, figures);
        } catch (const BenchFailure& failure) {
          std::fprintf(stderr, "page_bench: %s\n", failure.what());
          return 1;
        }
      });
  if (status != 0) return status;
  save_figures(figures, out);
  return 0;
}

// ---- the parent ------------------------------------------------------------------------------

// Runs this program as a child in `mode`, its output in `log`; its figures.
Figures run_child(const std::string& mode, const std::vector<std::string>& rest,
                  const fs::path& out, const fs::path& log) {
  std::vector<std::string> args{fs::read_symlink("/proc/self/exe").string(), "--child", mode};
  args.insert(args.end(), rest.begin(), rest.end());
  args.push_back(out.string());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::fflush(stdout);
  std::fflush(stderr);
  fs::remove(out);
  const pid_t pid = ::fork();
  if (pid < 0) fail("fork failed");
  if (pid == 0) {
    FILE* sink = std::fopen(log.c_str(), "a");
    if (sink != nullptr) {
      ::dup2(::fileno(sink), 1);
      ::dup2(::fileno(sink), 2);
    }
    ::execv(argv[0], argv.data());
    std::_Exit(127);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string tail;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
      if (line.find("page_bench") != std::string::npos) tail += "\n  " + line;
    }
    fail(fmt::format("the {} case failed ({}; log {}){}", mode,
                     WIFSIGNALED(status) ? fmt::format("signal {}", WTERMSIG(status))
                                         : fmt::format("status {}", WEXITSTATUS(status)),
                     log.string(), tail));
  }
  return load_figures(out);
}

struct StartFigures {
  double shell_median = 0, shell_max = 0, exec_median = 0;
};

StartFigures time_starts(const fs::path& root, const std::string& display, size_t count,
                         const fs::path& work) {
  std::vector<double> shell, exec;
  for (size_t i = 0; i < count; ++i) {
    const Figures start = run_child("start", {root.string(), display, std::to_string(now_ns())},
                                    work / "start.txt", work / "children.log");
    shell.push_back(start.num("shell_ms"));
    exec.push_back(start.num("exec_ms"));
  }
  return {percentile(shell, 0.5), percentile(shell, 1.0), percentile(exec, 0.5)};
}

std::string commit_of_tree() {
  const std::string command =
      "git -C " + shell_quote(FOLIOSCAN_SOURCE_DIR) + " rev-parse --short HEAD 2>/dev/null";
  std::string text;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    for (int c; (c = std::fgetc(pipe)) != EOF;) {
      if (c != '\n') text += static_cast<char>(c);
    }
    ::pclose(pipe);
  }
  return text.empty() ? "unknown" : text;
}

double mib(double bytes) { return bytes / 1048576.0; }

// `text` padded with spaces to `width` characters (UTF-8: the dashes of the page's texts).
std::string padded(const std::string& text, size_t width) {
  size_t chars = 0;
  for (char c : text) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return text + std::string(width > chars ? width - chars : 0, ' ');
}

void row(const std::string& what, const std::string& figure, const std::string& note = "") {
  std::printf("  %s %s %s\n", padded(what, 46).c_str(), padded(figure, 34).c_str(), note.c_str());
}

int parent_main(size_t count, const fs::path& work) {
  const std::string load_start = load_average();
  const size_t starts = env_count("FOLIOSCAN_PAGE_BENCH_STARTS", 5);
  const size_t per_kind = env_count("FOLIOSCAN_PAGE_BENCH_QUERIES", 80);

  const fs::path accept = work / "acceptance";
  const fs::path docs = work / "docs";
  {
    std::vector<std::string> passages = vantrel::bench::load_passages();
    make_acceptance_folder(accept, passages);
    const std::vector<std::string> texts =
        folioscan::bench::generate_small_files(docs, count, passages);
    save_queries(draw_queries(texts, per_kind), work / "queries.tsv");
  }
  ::sync();

  auto xvfb = folioscan::testing::start_xvfb();
  if (!xvfb) fail(xvfb.error());
  const std::string display = xvfb->display();

  // Starts over a new data folder (the first ever) and over the one it left.
  const fs::path start_root = work / "env-start";
  const StartFigures first_start = time_starts(start_root, display, 1, work);
  const StartFigures empty_starts = time_starts(start_root, display, starts, work);

  const fs::path main_root = work / "env-main";
  const Figures main = run_child("main", {main_root.string(), display, work.string()},
                                 work / "main.txt", work / "children.log");
  // Starts over the index of the small files, with both folders registered.
  const StartFigures full_starts =
      time_starts(main_root, display, std::max<size_t>(1, starts / 2 + 1), work);
  const std::string load_end = load_average();

#ifdef NDEBUG
  const char* build = "optimised build";
#else
  const char* build = "DEBUG build: not the figures to report";
#endif
  std::printf(
      "\npage_bench: the application at the page (%s; real shell, page and dispatcher "
      "under Xvfb)\n",
      build);
  std::printf("machine: %u CPUs (nproc), load average %s at start, %s at end; commit %s\n",
              static_cast<unsigned>(::sysconf(_SC_NPROCESSORS_ONLN)), load_start.c_str(),
              load_end.c_str(), commit_of_tree().c_str());
  std::printf("corpus: %s; %zu small files + an acceptance-like folder of %.0f files\n\n",
              std::getenv("FOLIOSCAN_BENCH_PASSAGES") ? "FOLIOSCAN_BENCH_PASSAGES"
                                                      : "load_passages() (see bench_passages.h)",
              count, main.num("text_files") - static_cast<double>(count));

  std::printf("1. Start to page loaded (each start a fresh process)\n");
  row("first start, new data folder", fmt::format("{:.0f} ms", first_start.shell_median),
      fmt::format("(from exec {:.0f} ms)", first_start.exec_median));
  row(fmt::format("empty index (starts: {})", starts),
      fmt::format("median {:.0f} ms, max {:.0f} ms", empty_starts.shell_median,
                  empty_starts.shell_max),
      fmt::format("(from exec, median {:.0f} ms)", empty_starts.exec_median));
  row(fmt::format("{}-file index, 2 folders (starts: {})", count,
                  std::max<size_t>(1, starts / 2 + 1)),
      fmt::format("median {:.0f} ms, max {:.0f} ms", full_starts.shell_median,
                  full_starts.shell_max),
      fmt::format("(from exec, median {:.0f} ms)", full_starts.exec_median));

  std::printf("\n2. First index through the page (addFolder to \"Done — …\")\n");
  const double accept_s = main.num("accept_ms") / 1000;
  const double docs_s = main.num("docs_ms") / 1000;
  row(fmt::format("acceptance-like folder ({:.0f} files scanned)", main.num("accept_total")),
      fmt::format("{:.2f} s, {:.0f} files/s", accept_s, main.num("accept_total") / accept_s),
      fmt::format("({:.0f} indexed, {:.0f} skipped)", main.num("accept_indexed"),
                  main.num("accept_skipped")));
  row(fmt::format("{} small files", count),
      fmt::format("{:.2f} s, {:.0f} files/s", docs_s, main.num("docs_indexed") / docs_s),
      fmt::format("({:.0f} indexed, {:.0f} unchanged, {:.0f} scanned)", main.num("docs_indexed"),
                  main.num("docs_unchanged"), main.num("docs_total")));

  std::printf("\n3. Re-index of the unchanged folders through the page (median of 5, warm)\n");
  row("Re-index to \"Done — …\"", fmt::format("{:.1f} ms", main.num("reindex_ms")));
  row("find DIRS -type f -printf '%T@ %s\\n'", fmt::format("{:.1f} ms", main.num("find_ms")));
  row("ratio", fmt::format("{:.1f} x", main.num("reindex_ms") / main.num("find_ms")));

  // WebKit gives the page performance.now() in whole milliseconds: the means are the finer
  // figure (the rounding of start and end cancels out on average).
  std::printf(
      "\n4. Search at the page: bridge round trip of search_documents, limit 25, "
      "both folders ticked (page clock: 1 ms steps)\n");
  row("kind (queries)", "p50 / p95 / max / mean ms", "queries without hits");
  for (const char* kind : {"one", "two", "typo", "prefix", "keyword-all", "exact"}) {
    const std::string key = std::string("q_") + kind;
    const std::string label = std::string(kind) == "exact" ? "exact phrases"
                              : std::string(kind) == "keyword-all"
                                  ? "keyword, all kinds"
                                  : std::string("keyword, ") + kind;
    row(fmt::format("{} ({:.0f})", label, main.num(key + "_n")),
        fmt::format("{:.1f} / {:.1f} / {:.1f} / {:.2f}", main.num(key + "_p50"),
                    main.num(key + "_p95"), main.num(key + "_max"), main.num(key + "_mean")),
        std::string(kind) == "keyword-all" ? "" : fmt::format("{:.0f}", main.num(key + "_nohits")));
  }
  row(fmt::format("grep -rF -l NEEDLE DIRS (p50 of {:.0f} needles)", main.num("grep_needles")),
      fmt::format("{:.2f} ms", main.num("grep_ms")),
      fmt::format("exact p50 / grep p50 = {:.2f} x",
                  main.num("q_exact_p50") / main.num("grep_ms")));

  std::printf("\n5. Resident memory of the application process (WebKit's processes apart)\n");
  row("when", "peak / now (anon + file) MiB");
  for (const auto& [when, label] : std::vector<std::pair<std::string, std::string>>{
           {"loaded", "page loaded, no folder"},
           {"indexed", "after indexing"},
           {"keyword", "after the keyword searches"},
           {"exact", "after the exact searches too"},
           {"again", "after the keyword searches again"}}) {
    row(label,
        fmt::format("{:.1f} / {:.1f} ({:.1f} + {:.1f})", mib(main.num("rss_hwm_" + when)),
                    mib(main.num("rss_" + when)), mib(main.num("rss_anon_" + when)),
                    mib(main.num("rss_file_" + when))),
        when == "loaded" ? "" : "(goal <= 300 MB)");
  }

  std::printf("\n6. Index size\n");
  row(fmt::format("index folder ({:.0f} files)", main.num("index_files")),
      fmt::format("{:.1f} MiB on disk, {:.1f} MiB apparent", mib(main.num("index_disk")),
                  mib(main.num("index_bytes"))));
  row(fmt::format("indexed files ({:.0f}, sum of bytes)", main.num("text_files")),
      fmt::format("{:.1f} MiB", mib(main.num("text_bytes"))));
  row("index / files", fmt::format("{:.2f} x (on disk), {:.2f} x (apparent)",
                                   main.num("index_disk") / main.num("text_bytes"),
                                   main.num("index_bytes") / main.num("text_bytes")));
  std::printf("\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--child") {
    const std::string mode = argv[2];
    try {
      if (mode == "start" && argc == 7) {
        return start_child(argv[3], argv[4], std::strtoll(argv[5], nullptr, 10), argv[6]);
      }
      if (mode == "main" && argc == 7) return main_child(argv[3], argv[4], argv[5], argv[6]);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "page_bench %s: %s\n", mode.c_str(), error.what());
      return 1;
    }
    std::fprintf(stderr, "page_bench: bad child arguments\n");
    return 2;
  }
  size_t count = env_count("FOLIOSCAN_PAGE_BENCH_FILES", 10'000);
  if (argc > 1) count = std::strtoull(argv[1], nullptr, 10);
  if (count == 0) {
    std::fprintf(stderr, "usage: page_bench [FILES]\n");
    return 2;
  }

  std::string pattern = "/tmp/folioscan-page-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::fprintf(stderr, "page_bench: mkdtemp failed\n");
    return 1;
  }
  const fs::path work = fs::canonical(pattern);
  int status = 0;
  try {
    status = parent_main(count, work);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "page_bench: %s\n", error.what());
    status = 1;
  }
  if (!std::getenv("KEEP")) {
    std::error_code ignored;
    fs::remove_all(work, ignored);
  } else {
    std::printf("kept %s\n", work.c_str());
  }
  return status;
}
