// Crash suite of the application's indexing run. A child process (fork + exec of app_run_child)
// does what the application does for a data folder: set-up, then the real indexing run over one
// registered folder of 2,000 files (mostly small texts, some of a few hundred KiB and two longer
// than 1 MiB, so that they are split into several pieces). It is killed with SIGKILL after a
// random delay over the estimated length of the run, or right after its k-th commit.
//
// The folder and the data folder are kept across kills. The first run, from an empty index, takes
// several kills, each into the run that resumes from the one before; then the folder changes
// between rounds (files touched, rewritten, deleted and created again), so the kills also fall
// into re-indexing of changed files and into the removal pass. Every round ends with a run to
// completion.
//
// Before each kill the driver reads the index through the real reader and records every live
// path with its documents (by segment and document id). After the kill:
//   (a) the next start's set-up opens the index without rebuilding it (it reports no rebuild,
//       and a file the driver keeps in the index folder, which a rebuild would delete, is there);
//   (b) every recorded path still holds the same documents, unless the file changed on disk and
//       the path now holds the file's new version, or the file is gone and so is the path;
//   (c) every path holds one whole version of its file: documents checked earlier, or the file
//       as it is now, whose stored pieces must be its extracted text cut the way a run cuts it;
//   (d) after the run to completion, the index holds every file of the folder as it is now,
//       whole, and nothing else: what an uninterrupted run over the folder gives.
// SIGKILL keeps the page cache, so this shows that the run's commits are atomic and that no
// state a kill leaves makes set-up throw the index away; durability across a power cut is the
// writer's own tests' concern.
//
// Environment: FOLIOSCAN_CRASH_SEED (default: from the clock, printed), FOLIOSCAN_APP_CRASH_KILLS
// (default 20, fewer in a sanitizer build).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/common/whitespace.h"
#include "engine/index/index.h"
#include "engine/reader/index_reader.h"
#include "src/extract/extract.h"
#include "src/file_discovery.h"
#include "src/index_progress.h"
#include "src/instance_lock.h"
#include "src/search/engine/index_documents.h"
#include "src/setup.h"
#include "src/test_temp_folder.h"
#include "tests/support/reader_processes.h"

namespace folioscan {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 2000;
#ifdef FOLIOSCAN_SANITIZE_BUILD
constexpr size_t kDefaultKills = 3;
#else
constexpr size_t kDefaultKills = 20;
#endif
// A file in the index folder that only a rebuild (which deletes the folder) removes.
constexpr const char* kMarkerFile = "kept-unless-rebuilt";

uint64_t env_or(const char* name, uint64_t fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::stoull(value) : fallback;
}

fs::path child_program() {
  return fs::read_symlink("/proc/self/exe").parent_path() / "app_run_child";
}

// ---- The folder -----------------------------------------------------------------------------

// Varied words from syllables, so that texts have many different terms.
std::vector<std::string> make_vocabulary(std::mt19937_64& rng) {
  static const char* syllables[] = {"ka",  "lo", "mer", "tis", "an", "dre", "vo",  "qu", "el",
                                    "sta", "ri", "pon", "gu",  "ne", "bat", "ost", "il", "wen"};
  std::vector<std::string> words;
  for (int i = 0; i < 700; ++i) {
    std::string word;
    const int parts = 1 + static_cast<int>(rng() % 4);
    for (int p = 0; p < parts; ++p) word += syllables[rng() % std::size(syllables)];
    words.push_back(std::move(word));
  }
  return words;
}

// A text of about `bytes` bytes. Long texts are lines that start with their number, so that each
// piece's start is found at one place only.
std::string make_text(std::mt19937_64& rng, const std::vector<std::string>& words, size_t bytes) {
  std::string text;
  text.reserve(bytes + 64);
  size_t line = 0;
  while (text.size() < bytes) {
    if (bytes > 65536) text += "line " + std::to_string(++line) + ":";
    const int n = 4 + static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) {
      text += ' ';
      if (rng() % 40 == 0) {
        text += '"' + words[rng() % words.size()] + '"';
      } else {
        text += words[rng() % words.size()];
      }
    }
    text += rng() % 3 == 0 ? ".\n\n" : ".\n";
  }
  return text;
}

struct Corpus {
  fs::path root;
  std::vector<fs::path> files;  // every file the folder may hold, by number
  std::vector<bool> present;
};

// The size class of file `i`: two over 1 MiB, eight of a few hundred KiB, some of tens of KiB,
// two empty or blank (stamp-only documents), the rest small.
size_t size_of(int i, std::mt19937_64& rng) {
  if (i == 7) return 1'400'000;
  if (i == 1500) return 2'700'000;
  if (i % 250 == 3) return 200'000 + rng() % 200'000;
  if (i % 40 == 11) return 8'000 + rng() % 30'000;
  return 60 + rng() % 2'500;
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  ASSERT_TRUE(out.good()) << path;
}

void write_corpus_file(Corpus& corpus, int i, std::mt19937_64& rng,
                       const std::vector<std::string>& words) {
  const fs::path& path = corpus.files[static_cast<size_t>(i)];
  if (i == 5) {
    write_file(path, "");
  } else if (i == 6) {
    write_file(path, " \n\t \n");
  } else {
    write_file(path, make_text(rng, words, size_of(i, rng)));
  }
  corpus.present[static_cast<size_t>(i)] = true;
}

Corpus make_corpus(const fs::path& root, std::mt19937_64& rng,
                   const std::vector<std::string>& words) {
  Corpus corpus;
  corpus.root = root;
  for (int i = 0; i < kFiles; ++i) {
    const fs::path dir = root / ("box" + std::to_string(i % 23)) / ("part" + std::to_string(i % 3));
    fs::create_directories(dir);
    corpus.files.push_back(dir / ("doc" + std::to_string(i) + (i % 4 == 1 ? ".md" : ".txt")));
    corpus.present.push_back(false);
  }
  for (int i = 0; i < kFiles; ++i) write_corpus_file(corpus, i, rng, words);
  return corpus;
}

// ---- What an index holds --------------------------------------------------------------------

// One path in the index: its live file stamp and its live documents, named by segment and
// document id. Documents never change inside a segment, so the same names are the same content.
struct FileEntry {
  std::string stamp;           // "" when none
  std::set<std::string> docs;  // "<segment id>/<doc id>"
  friend bool operator==(const FileEntry&, const FileEntry&) = default;
};
using IndexView = std::map<std::string, FileEntry>;

// A path's stored documents: the bodies of its text pieces and their root values.
struct StoredFile {
  std::vector<std::string> bodies;
  std::vector<std::vector<std::string>> roots;
  size_t documents = 0;
};

std::string describe(const std::string& path, const FileEntry* entry) {
  if (!entry) return path + " absent";
  return path + " docs=" + std::to_string(entry->docs.size()) + " stamp=" + entry->stamp;
}

// The latest commit in `index_dir`, through the reader the search uses; documents are found
// through the file_path terms, without reading the store. For the paths `wanted` names, the
// stored documents go to `stored`. An index folder without "meta.json" is empty.
std::optional<IndexView> read_index(
    const fs::path& index_dir,
    const std::function<bool(const std::string&, const FileEntry&)>& wanted = nullptr,
    std::map<std::string, StoredFile>* stored = nullptr) {
  if (!fs::exists(index_dir / kMetaFileName)) return IndexView{};
  const IndexFields fields = build_index_schema().fields;
  std::string failure;
  // The writer may be running: an open that meets a file being replaced is tried again.
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto index = vantrel::open_index_in_dir(index_dir);
    if (!index) {
      failure = index.error().display();
      continue;
    }
    auto reader = vantrel::build_index_reader(*index);
    if (!reader) {
      failure = reader.error().display();
      continue;
    }
    failure.clear();
    auto searcher = vantrel::current_searcher(*reader);
    IndexView view;
    std::map<std::string, std::vector<vantrel::DocAddress>> addresses;
    const auto& segments = searcher->segment_readers();
    auto collect = [&](uint32_t ord) -> std::string {
      const vantrel::SegmentReader& segment = *segments[ord];
      const std::string id = segment.segment_id().uuid_string() + "/";
      auto inverted = segment.inverted_index(fields.file_path);
      if (!inverted) return inverted.error().display();
      auto terms = (*inverted)->terms().stream();
      while (terms.advance()) {
        const auto key = terms.key();
        const std::string path(reinterpret_cast<const char*>(key.data()), key.size());
        auto info = (*inverted)->get_term_info(key);
        if (!info || !*info) return "a term of the dictionary has no postings: " + path;
        auto postings =
            (*inverted)->read_block_postings_from_terminfo(**info, vantrel::RecordOption::Basic);
        if (!postings) return postings.error().display();
        for (; !postings->docs().empty(); postings->advance()) {
          for (vantrel::DocId doc : postings->docs()) {
            if (segment.is_deleted(doc)) continue;
            view[path].docs.insert(id + std::to_string(doc));
            addresses[path].push_back(vantrel::DocAddress{ord, doc});
          }
        }
        if (postings->error()) return postings->error()->display();
      }
      return "";
    };
    for (uint32_t ord = 0; ord < segments.size() && failure.empty(); ++ord) failure = collect(ord);
    if (!failure.empty()) continue;
    auto stamps = build_known_stamps(*searcher, fields.file_stamp);
    if (!stamps) {
      failure = stamps.error();
      continue;
    }
    for (const auto& [path, stamp] : *stamps) view[path].stamp = stamp;
    if (stored) {
      stored->clear();
      for (const auto& [path, entry] : view) {
        if (!wanted || !wanted(path, entry)) continue;
        StoredFile& file = (*stored)[path];
        for (const auto& address : addresses[path]) {
          auto doc = searcher->fetch_document(address);
          if (!doc) {
            failure = doc.error().display();
            break;
          }
          ++file.documents;
          if (const auto* body = doc->get_first(fields.body)) {
            file.bodies.emplace_back(*body->as_str());
          }
          std::vector<std::string> roots;
          for (const auto* root : doc->get_all(fields.root)) roots.emplace_back(*root->as_str());
          file.roots.push_back(std::move(roots));
        }
        if (!failure.empty()) break;
      }
      if (!failure.empty()) continue;
    }
    return view;
  }
  ADD_FAILURE() << "cannot read the index in " << index_dir << ": " << failure;
  return std::nullopt;
}

// Empty when the pieces (in any order) are the file's extracted text cut the way a run cuts it:
// pieces of 1 MiB (the texts here are ASCII, so no cut moves back to a character boundary) but
// the last, each after the first starting 4096 bytes before the end of the one before (up to 3
// fewer), the first at the start and the last at the end. Otherwise what is wrong.
std::string pieces_cover_text(std::string_view text, std::vector<std::string> pieces) {
  if (text.empty()) return pieces.empty() ? "" : "pieces of an empty text";
  if (pieces.empty()) return "no pieces";
  std::vector<std::pair<size_t, const std::string*>> placed;
  for (const auto& piece : pieces) {
    placed.emplace_back(text.find(std::string_view(piece).substr(0, 512)), &piece);
  }
  std::sort(placed.begin(), placed.end());
  size_t end = 0;
  for (size_t i = 0; i < placed.size(); ++i) {
    const auto [start, piece] = placed[i];
    const std::string at = "piece " + std::to_string(i) + " of " + std::to_string(placed.size());
    if (start == std::string_view::npos) return at + " is not in the file";
    if (i == 0 ? start != 0 : start + kPieceOverlap < end || start + kPieceOverlap > end + 3) {
      return at + " starts at " + std::to_string(start) + ", the one before ends at " +
             std::to_string(end);
    }
    const bool last = i + 1 == placed.size();
    if (piece->size() > kLargestPiece || (!last && piece->size() + 3 < kLargestPiece)) {
      return at + " has " + std::to_string(piece->size()) + " bytes";
    }
    if (text.substr(start, piece->size()) != *piece) return at + " differs from the file";
    end = start + piece->size();
  }
  if (end != text.size()) {
    return "the pieces end at " + std::to_string(end) + " of " + std::to_string(text.size()) +
           " bytes";
  }
  return "";
}

// ---- The child ------------------------------------------------------------------------------

struct KillPlan {
  enum class Kind { None, Delay, AfterCommit } kind = Kind::None;
  std::chrono::microseconds delay{0};
  size_t commit = 0;  // kill right after this acknowledged commit (1-based)
};

struct ChildRun {
  std::vector<std::string> lines;  // complete acknowledgement lines
  bool killed = false;
  int exit_code = -1;
  Clock::duration elapsed{};
  std::vector<Clock::duration> commit_times;  // of each acknowledged commit, from the start
  std::optional<IndexView> recorded;          // read just before the kill
  size_t commits = 0;                         // acknowledged before the kill (or the end)
  bool per_file = false;                      // the per-file pass had begun
  bool finished = false;                      // the summary was acknowledged

  std::string setup_line() const {
    for (const auto& line : lines) {
      if (line.starts_with("S ")) return line;
    }
    return "";
  }
  std::string summary() const {
    for (const auto& line : lines) {
      if (line.starts_with("D ")) return line.substr(2);
    }
    return "";
  }
};

// How many commits before the chosen one the record is taken, in a kill after a commit.
constexpr size_t kRecordAhead = 3;

// Runs the child over `folder` with the data folder `data_home`. With a kill plan, `record`
// reads the index shortly before the kill (a few commits before the chosen one, or ahead of the
// delay by about the time a read takes). With `close_stderr`, the child starts without
// descriptor 2, as some launchers start the application.
ChildRun run_child(const fs::path& data_home, const fs::path& folder, const KillPlan& plan,
                   const std::function<std::optional<IndexView>()>& record,
                   Clock::duration read_time, bool close_stderr = false) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  std::vector<std::string> args = {child_program().native(), data_home.native(), folder.native(),
                                   "3"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  ChildRun run;
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec. dup2 clears close-on-exec on fd 3.
    if (::dup2(fds[1], 3) < 0) ::_exit(126);
    if (close_stderr) ::close(2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);

  const bool delayed = plan.kind == KillPlan::Kind::Delay;
  const bool after_commit = plan.kind == KillPlan::Kind::AfterCommit;
  const auto kill_time = start + plan.delay;
  const auto record_time = kill_time - std::min<Clock::duration>(read_time, plan.delay);
  bool sent = false;
  auto kill_now = [&] {
    if (!sent) ::kill(pid, SIGKILL);
    sent = true;
  };
  auto take_record = [&] {
    if (!run.recorded) run.recorded = record();
  };

  std::string text;
  size_t parsed = 0;
  char buf[512];
  for (;;) {
    int timeout = -1;
    if (delayed && !sent) {
      const auto now = Clock::now();
      const auto next = run.recorded ? kill_time : record_time;
      timeout =
          next <= now
              ? 0
              : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next - now).count());
    }
    pollfd pfd{fds[0], POLLIN, 0};
    const int ready = ::poll(&pfd, 1, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready > 0) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    // Complete lines only: a line cut by the kill says nothing.
    for (size_t nl; (nl = text.find('\n', parsed)) != std::string::npos; parsed = nl + 1) {
      const std::string line = text.substr(parsed, nl - parsed);
      run.lines.push_back(line);
      if (sent) continue;
      if (line.starts_with("C ")) {
        run.commits = std::stoul(line.substr(2));
        run.commit_times.push_back(Clock::now() - start);
      }
      if (line == "F") run.per_file = true;
      if (line.starts_with("D ")) run.finished = true;
      if (after_commit) {
        // The record is taken a few commits ahead, as a read takes about as long as two
        // commits; the kill follows the chosen commit (or the first one seen after it).
        const size_t record_after = plan.commit > kRecordAhead ? plan.commit - kRecordAhead : 0;
        if ((line.starts_with("S ") && record_after == 0) ||
            (line.starts_with("C ") && run.commits == record_after)) {
          take_record();
        }
        if (line.starts_with("C ") && run.commits >= plan.commit) kill_now();
      }
    }
    if (delayed && !sent) {
      const auto now = Clock::now();
      if (!run.recorded && now >= record_time) take_record();
      if (run.recorded && Clock::now() >= kill_time) kill_now();
    }
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.elapsed = Clock::now() - start;
  run.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  return run;
}

// ---- The suite ------------------------------------------------------------------------------

class AppRunCrashTest : public ::testing::Test {
 protected:
  fs::path data_folder() const { return home_ / "com.folioscan.app"; }
  fs::path index_folder() const { return data_folder() / kIndexFolderName; }

  static std::string version_of(const FileEntry& entry) {
    std::string out = entry.stamp;
    for (const auto& doc : entry.docs) out += "|" + doc;
    return out;
  }

  // The file's stamp now; empty when it is not in the folder.
  std::string stamp_on_disk(const std::string& path) const {
    if (!fs::exists(path)) return "";
    return file_signature(path, {root_text_});
  }

  // Empty when the path's documents are the file as it is on disk now, whole: its stamp, its
  // root, and pieces that are its extracted text (or one stamp-only document for a file without
  // text). Otherwise what is wrong.
  std::string matches_disk(const std::string& path, const FileEntry& entry,
                           const StoredFile& stored) const {
    const std::string stamp = stamp_on_disk(path);
    if (stamp.empty()) return "the file is not in the folder";
    if (entry.stamp != stamp) return "stamp " + entry.stamp + ", on disk " + stamp;
    const ExtractionOutcome outcome = extract_text(path);
    if (!outcome.is_text()) return "the file has no text";
    const std::string_view text = vantrel::trim_whitespace(outcome.text);
    if (text.empty()) {
      return stored.documents == 1 && stored.bodies.empty() ? "" : "not one stamp-only document";
    }
    if (stored.documents != stored.bodies.size()) return "documents without a piece";
    for (const auto& roots : stored.roots) {
      if (roots != std::vector<std::string>{root_text_}) return "wrong root values";
    }
    return pieces_cover_text(text, stored.bodies);
  }

  // Reads the index; every path must hold documents seen whole before, or the file as it is on
  // disk now, whole (checked through its stored documents, then remembered). Counts and reports
  // the paths that do not.
  std::optional<IndexView> read_and_check_versions(const std::string& when) {
    std::map<std::string, StoredFile> stored;
    auto view = read_index(
        index_folder(),
        [&](const std::string& path, const FileEntry& entry) {
          return !versions_[path].contains(version_of(entry));
        },
        &stored);
    if (!view) return view;
    for (const auto& [path, file] : stored) {
      const FileEntry& entry = view->at(path);
      const std::string problem = matches_disk(path, entry, file);
      if (problem.empty()) {
        versions_[path].insert(version_of(entry));
        continue;
      }
      ++partial_;
      ADD_FAILURE() << when << ": not one whole version of the file: " << describe(path, &entry)
                    << ": " << problem;
    }
    return view;
  }

  std::optional<IndexView> record() {
    const auto start = Clock::now();
    auto view = read_index(index_folder());
    read_time_ = Clock::now() - start;
    return view;
  }

  // (b) and (c) after a kill.
  void check_after_kill(const ChildRun& run) {
    auto after = read_and_check_versions("after a kill");
    ASSERT_TRUE(after);
    ASSERT_TRUE(run.recorded) << "nothing was recorded before the kill";
    for (const auto& [path, recorded] : *run.recorded) {
      const auto found = after->find(path);
      const FileEntry* now = found == after->end() ? nullptr : &found->second;
      // The same documents, in the same segments.
      if (now && *now == recorded) continue;
      // Changed since the record: only to the file's state on disk now (checked whole above),
      // or gone with the file.
      const std::string stamp = stamp_on_disk(path);
      const bool updated = now ? now->stamp == stamp : stamp.empty();
      EXPECT_TRUE(updated) << "a committed path was lost or changed:\n  before the kill: "
                           << describe(path, &recorded)
                           << "\n  after the kill:  " << describe(path, now)
                           << "\n  stamp on disk:   " << stamp;
      if (!updated) ++lost_;
    }
  }

  // (a) for a child's start, and the marker left in the index folder.
  void expect_no_rebuild(const ChildRun& run) {
    const std::string setup = run.setup_line();
    if (!setup.empty()) {
      EXPECT_EQ(setup, "S 0") << "set-up rebuilt the index";
    }
    if (setup == "S 1") ++rebuilt_;
    EXPECT_TRUE(fs::exists(index_folder() / kMarkerFile)) << "the index folder was rebuilt";
  }

  // (d): after a run to the end, the index holds every file of the folder as it is now, whole,
  // and nothing else.
  void expect_index_equals_folder() {
    auto view = read_and_check_versions("after a complete run");
    ASSERT_TRUE(view);
    size_t differences = 0;
    for (size_t i = 0; i < corpus_.files.size(); ++i) {
      const std::string path = corpus_.files[i].native();
      const auto found = view->find(path);
      std::string problem;
      if (!corpus_.present[i]) {
        if (found != view->end()) problem = "indexed, but deleted from the folder";
      } else if (found == view->end()) {
        problem = "in the folder, but not indexed";
      } else if (found->second.stamp != stamp_on_disk(path)) {
        problem = "an older version is indexed";
      }
      if (!problem.empty() && ++differences <= 5) ADD_FAILURE() << path << ": " << problem;
    }
    for (const auto& [path, entry] : *view) {
      if (!path.starts_with(root_text_ + "/") && ++differences <= 5) {
        ADD_FAILURE() << path << " is not in the folder";
      }
    }
    EXPECT_EQ(differences, 0u) << "after a complete run";
    count_leftovers();
  }

  // Files in the index folder that belong to no segment of the last commit: what killed runs
  // left behind and no collection removed. Counted for the report, not failed: they cost disk
  // space, not data.
  void count_leftovers() {
    auto index = vantrel::open_index_in_dir(index_folder());
    ASSERT_TRUE(index) << index.error().display();
    auto metas = vantrel::load_index_meta(*index);
    ASSERT_TRUE(metas) << metas.error().display();
    std::set<std::string> live;
    for (const auto& meta : *metas) live.insert(meta.id().short_uuid_string());
    size_t segment_files = 0, temp_files = 0;
    for (const auto& entry : fs::directory_iterator(index_folder())) {
      const std::string name = entry.path().filename().native();
      if (name.starts_with(".tmp")) {
        ++temp_files;
      } else if (name.size() > 33 && name[32] == '.' && !live.contains(name.substr(0, 32))) {
        ++segment_files;
      }
    }
    leftover_segment_files_ = std::max(leftover_segment_files_, segment_files);
    leftover_temp_files_ = std::max(leftover_temp_files_, temp_files);
  }

  // Changes the folder between rounds: files touched, rewritten, deleted, created again.
  // Returns a description, and the number of files to index and to remove.
  std::string mutate(std::mt19937_64& rng, const std::vector<std::string>& words, size_t& work,
                     size_t& deleted) {
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    size_t touched = 0, rewritten = 0, created = 0;
    deleted = 0;
    const size_t batch = 1 + pick(60);
    for (size_t n = 0; n < batch; ++n) {
      // Now and then one of the files longer than 1 MiB.
      const size_t i = n == 0 && pick(3) == 0 ? (pick(2) ? 7 : 1500) : pick(kFiles);
      if (!corpus_.present[i]) continue;
      const fs::path& file = corpus_.files[i];
      if (pick(4) == 0) {
        write_corpus_file(corpus_, static_cast<int>(i), rng, words);
        ++rewritten;
      } else {
        // A time no earlier round used: the stamp changes even when the content does not.
        const time_t secs = 1'600'000'000 + static_cast<time_t>(++touches_);
        struct timespec times[2] = {{secs, 0}, {secs, static_cast<long>(pick(999'999'999))}};
        EXPECT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
        ++touched;
      }
    }
    if (pick(2) == 0) {
      const size_t gone = 1 + pick(70);
      for (size_t n = 0; n < gone; ++n) {
        const size_t i = pick(kFiles);
        if (!corpus_.present[i] || i == 7 || i == 1500) continue;
        fs::remove(corpus_.files[i]);
        corpus_.present[i] = false;
        ++deleted;
      }
    }
    for (size_t i = 0; i < corpus_.files.size(); ++i) {
      if (!corpus_.present[i] && pick(4) == 0) {
        write_corpus_file(corpus_, static_cast<int>(i), rng, words);
        ++created;
      }
    }
    work = touched + rewritten + created;
    return "touched " + std::to_string(touched) + ", rewritten " + std::to_string(rewritten) +
           ", deleted " + std::to_string(deleted) + ", created again " + std::to_string(created);
  }

  TestTempFolder temp_;
  fs::path home_;
  std::string root_text_;
  Corpus corpus_;
  // Per path, the versions seen whole in the index.
  std::map<std::string, std::set<std::string>> versions_;
  Clock::duration read_time_{};
  uint64_t touches_ = 0;
  size_t lost_ = 0, partial_ = 0, rebuilt_ = 0;
  size_t leftover_segment_files_ = 0, leftover_temp_files_ = 0;
};

TEST_F(AppRunCrashTest, EveryKillKeepsTheCommittedFilesWholeAndSetUpKeepsTheIndex) {
  const uint64_t seed =
      env_or("FOLIOSCAN_CRASH_SEED",
             static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  const size_t kills = env_or("FOLIOSCAN_APP_CRASH_KILLS", kDefaultKills);
  std::printf(
      "application crash suite: seed %llu, %zu kills (FOLIOSCAN_CRASH_SEED, "
      "FOLIOSCAN_APP_CRASH_KILLS)\n",
      static_cast<unsigned long long>(seed), kills);
  std::fflush(stdout);
  const auto suite_start = Clock::now();

  std::mt19937_64 rng(seed);
  const std::vector<std::string> words = make_vocabulary(rng);
  home_ = temp_.path() / "home";
  corpus_ = make_corpus(temp_.path() / "cases", rng, words);
  corpus_.root = fs::canonical(corpus_.root);
  root_text_ = corpus_.root.native();
  for (auto& file : corpus_.files) {
    file = corpus_.root / file.lexically_relative(temp_.path() / "cases");
  }
  // The marker lives in the index folder from the start; set-up creates the index beside it.
  fs::create_directories(index_folder());
  for (const auto& dir : {home_, data_folder(), index_folder()}) {
    fs::permissions(dir, fs::perms::owner_all);
  }
  write_file(index_folder() / kMarkerFile, "");

  // The run's length is estimated from its commits: one per 16 files (or 4 MiB of text) to
  // index and one per 16 files to remove, at the time a commit took so far, after the time runs
  // took to their first commit.
  Clock::duration commit_time = std::chrono::milliseconds(150);
  Clock::duration start_time = std::chrono::milliseconds(500);
  size_t commits_seen = 0, starts_seen = 0;
  Clock::duration time_in_commits{}, time_to_first{};
  auto learn = [&](const ChildRun& run) {
    if (run.commit_times.empty()) return;
    time_to_first += run.commit_times.front();
    start_time = time_to_first / ++starts_seen;
    if (run.commit_times.size() < 2) return;
    time_in_commits += run.commit_times.back() - run.commit_times.front();
    commits_seen += run.commit_times.size() - 1;
    commit_time = time_in_commits / commits_seen;
  };

  std::map<std::string, size_t> where;  // where the kills fell
  size_t done = 0, missed = 0, round = 0;
  size_t work = kFiles, deleted = 0;
  std::string changes = "the first run";
  for (; done < kills && round < 4 * kills + 4; ++round) {
    if (round > 0) changes = mutate(rng, words, work, deleted);
    SCOPED_TRACE("round " + std::to_string(round) + " (" + changes + ")");
    // The first run takes several kills, each into the run that resumes from the one before.
    const size_t attempts = round == 0 ? std::max<size_t>(1, kills * 2 / 5) : 1 + rng() % 3;
    size_t removal_commits = (deleted + 15) / 16;
    size_t commits_left = removal_commits + (work + 15) / 16 + (round == 0 ? 3 : 0);
    bool complete = false;
    for (size_t attempt = 0; attempt < attempts && done < kills; ++attempt) {
      KillPlan plan;
      if (rng() % 10 < 3) {
        plan.kind = KillPlan::Kind::AfterCommit;
        plan.commit = removal_commits > 0 && rng() % 2 == 0 ? 1 + rng() % removal_commits
                                                            : 1 + rng() % commits_left;
      } else {
        plan.kind = KillPlan::Kind::Delay;
        const auto length = std::chrono::duration_cast<std::chrono::microseconds>(
            start_time + commit_time * static_cast<int64_t>(commits_left));
        plan.delay = std::chrono::microseconds(rng() % static_cast<uint64_t>(length.count() + 1));
      }
      SCOPED_TRACE(plan.kind == KillPlan::Kind::Delay
                       ? "killed after " + std::to_string(plan.delay.count()) + " us"
                       : "killed after commit " + std::to_string(plan.commit));
      const ChildRun run = run_child(
          home_, corpus_.root, plan, [this] { return record(); }, read_time_);
      learn(run);
      expect_no_rebuild(run);
      if (!run.killed) {
        // The run ended before the kill: it must have ended well.
        ASSERT_EQ(run.exit_code, 0);
        ++missed;
        ASSERT_NO_FATAL_FAILURE(expect_index_equals_folder());
        complete = true;
        break;
      }
      ++done;
      if (run.finished) {
        ++where["after the run's summary"];
      } else if (run.commits == 0) {
        ++where["before the run's first commit"];
      } else if (!run.per_file && run.commits <= removal_commits) {
        ++where["between commits of the removal pass"];
      } else {
        ++where["between commits of the per-file pass"];
      }
      ASSERT_NO_FATAL_FAILURE(check_after_kill(run));
      // What the next attempt has left to do.
      removal_commits -= std::min(removal_commits, run.commits);
      commits_left -= std::min(commits_left - 1, run.commits);
    }
    if (!complete) {
      const ChildRun run = run_child(home_, corpus_.root, KillPlan{}, nullptr, {});
      learn(run);
      ASSERT_EQ(run.exit_code, 0) << "the run after the kill failed";
      expect_no_rebuild(run);
      ASSERT_NO_FATAL_FAILURE(expect_index_equals_folder());
    }
  }

  const auto seconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - suite_start).count() /
      1000.0;
  std::printf(
      "application crash suite: %zu kills in %zu rounds (%zu runs ended before their kill), "
      "%.1f s, %.0f ms to the first commit, %.0f ms per commit, %.0f ms per read of the index; "
      "lost or changed committed files %zu, files not whole %zu, rebuilds %zu\n",
      done, round, missed, seconds, std::chrono::duration<double, std::milli>(start_time).count(),
      std::chrono::duration<double, std::milli>(commit_time).count(),
      std::chrono::duration<double, std::milli>(read_time_).count(), lost_, partial_, rebuilt_);
  for (const auto& [place, count] : where) std::printf("  %3zu %s\n", count, place.c_str());
  std::printf(
      "  files left in the index folder after a complete run, at most: %zu of segments "
      "not committed, %zu temporary\n",
      leftover_segment_files_, leftover_temp_files_);
  std::fflush(stdout);
  EXPECT_EQ(done, kills) << "too many runs ended before their kill";
}

// An application killed outright while its reader is in the middle of a file leaves no reading
// process: the reader dies with it instead of going on with a file that holds it for minutes.
TEST(AppRunKillTest, AKilledApplicationLeavesNoReader) {
  TestTempFolder temp;
  const fs::path home = temp.path() / "home";
  const fs::path folder = temp.path() / "docs";
  fs::create_directories(home);
  fs::create_directories(folder);
  write_file(folder / "deep.html", testing::deep_stack_page(1'000'000, 250'000));

  int acks[2];
  ASSERT_EQ(::pipe2(acks, O_CLOEXEC), 0);
  std::vector<std::string> args = {child_program().native(), home.native(), folder.native(), "3"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::dup2(acks[1], 3) < 0) ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(acks[1]);

  // The limits guard against a hang only.
  const auto reader = testing::wait_for_busy_reader(pid, 0.5, std::chrono::minutes(2));
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ::close(acks[0]);
  ASSERT_TRUE(reader) << "the application's reader never got busy";
  const auto deadline = Clock::now() + std::chrono::minutes(1);
  while (!testing::process_ended(*reader) && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(testing::process_ended(*reader)) << "the reader outlived its application";
}

// A launcher may start the application with standard error closed. The first file the child
// opens would then take descriptor 2 (the data folder's lock file), and every diagnostic would go
// into it, with whatever the reading program prints: it writes where the application's standard
// error goes. The run over a folder with an unreadable file ends as it does with standard error
// open, and no file of the data folder holds a diagnostic; the lock file stays empty.
TEST(AppRunStartTest, WithStandardErrorClosedNoDiagnosticLandsInTheDataFolder) {
  TestTempFolder temp;
  const fs::path home = temp.path() / "home";
  fs::create_directories(home);
  fs::create_directories(temp.path() / "docs");
  const fs::path folder = fs::canonical(temp.path() / "docs");
  write_file(folder / "a.txt", "alpha bravo");
  // Unreadable: the run reports it on standard error.
  write_file(folder / "damaged.pdf", "%PDF-1.4\n1 0 obj << /Type /Catalog >>\ntrailer\n");

  const ChildRun run = run_child(home, folder, KillPlan{}, nullptr, {}, true);
  ASSERT_EQ(run.exit_code, 0) << "the run failed";
  EXPECT_EQ(run.summary(),
            index_summary_json(IndexSummary{1, 0, 1, 0, false, 2, {folder.native()}}));

  const fs::path data_folder = home / "com.folioscan.app";
  size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(data_folder)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(bytes.find("[folioscan]"), std::string::npos)
        << entry.path() << " holds a diagnostic:\n"
        << bytes.substr(0, 400);
  }
  EXPECT_GT(files, 2u) << "the run left no index in " << data_folder;
  EXPECT_EQ(fs::file_size(data_folder / kInstanceLockFileName), 0u)
      << "something wrote into the lock file";
}

}  // namespace
}  // namespace folioscan
