// The child of the application's crash suite: what the application does for one data folder,
// until it is killed. It runs the real set-up (opening or creating the index under the data
// folder, rebuilding it when it cannot be used), registers the given folder when the registry
// does not hold it yet, and runs the real indexing run over it on the main thread. The driver
// kills it with SIGKILL at a moment of its choosing. Like the application, it first puts
// /dev/null on any standard descriptor it was started without.
//
// Acknowledgement lines on the descriptor given (one write each, so a kill never leaves a torn
// line that reads as complete):
//   "S <0|1>"     set-up is done; 1 when it found the index unusable and rebuilt it
//   "C <n>"       the n-th "meta.json" of this run was renamed into place (a commit is durable)
//   "F"           the run adds the pieces of its first file (the per-file pass has begun)
//   "D <summary>" the run ended with this summary (JSON, as the command answers it)
// Commits are seen from outside the writer, through inotify on the index folder, so the run is
// exactly the application's.
//
// Usage: app_run_child <data home> <folder> <ack fd>
//        app_run_child --check <data home>   (set-up only; prints "needs_reindex N", then each
//                                             indexed path with its number of documents)
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engine/reader/index_reader.h"
#include "src/app_state.h"
#include "src/extract/standard_descriptors.h"
#include "src/folder_registry.h"
#include "src/index_progress.h"
#include "src/indexing_run.h"
#include "src/setup.h"
#include "src/shell/app_handle.h"

namespace {

namespace fs = std::filesystem;

int ack_fd = -1;

void acknowledge(const std::string& line) {
  const std::string text = line + "\n";
  if (::write(ack_fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    std::_Exit(3);
  }
}

int fail(const std::string& what) {
  std::fprintf(stderr, "app_run_child: %s\n", what.c_str());
  return 2;
}

// Acknowledges every "meta.json" renamed into the index folder until stopped.
class CommitWatcher {
 public:
  explicit CommitWatcher(const fs::path& index_dir)
      : inotify_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)), stop_(::eventfd(0, EFD_CLOEXEC)) {
    if (inotify_ < 0 || stop_ < 0 ||
        ::inotify_add_watch(inotify_, index_dir.c_str(), IN_MOVED_TO) < 0) {
      std::perror("app_run_child: inotify");
      std::_Exit(2);
    }
    thread_ = std::thread([this] { watch(); });
  }
  ~CommitWatcher() {
    const uint64_t one = 1;
    if (::write(stop_, &one, sizeof one) != sizeof one) std::_Exit(2);
    thread_.join();
    ::close(inotify_);
    ::close(stop_);
  }

 private:
  void watch() {
    alignas(inotify_event) char buf[4096];
    for (;;) {
      pollfd fds[2] = {{inotify_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      // Events already queued are read before a stop is honoured: a rename seen is reported.
      for (;;) {
        const ssize_t n = ::read(inotify_, buf, sizeof buf);
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
          const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
          if (event->len > 0 && std::string(event->name) == kMetaFile) {
            acknowledge("C " + std::to_string(++commits_));
          }
          at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
      }
      if (fds[1].revents & POLLIN) return;
    }
  }

  static constexpr const char* kMetaFile = folioscan::kMetaFileName;
  int inotify_;
  int stop_;
  uint64_t commits_ = 0;
  std::thread thread_;
};

std::shared_ptr<folioscan::AppState> set_up(const folioscan::shell::AppHandle& app) {
  auto done = folioscan::setup_app(app);
  if (!done) {
    fail("set-up failed: " + done.error());
    std::_Exit(2);
  }
  auto state = folioscan::lookup_app_state(app);
  return state;
}

bool needs_reindex(folioscan::AppState& state) { return **state.needs_reindex.lock(); }

int check(const folioscan::shell::AppHandle& app) {
  auto state = set_up(app);
  std::printf("needs_reindex %d\n", needs_reindex(*state) ? 1 : 0);
  std::shared_ptr<vantrel::Index> index;
  uint32_t path_field = 0;
  {
    auto engine = state->engine.lock();
    path_field = (*engine)->fields.file_path;
    index = **(*engine)->index->lock();
  }
  auto reader = vantrel::build_index_reader(*index);
  if (!reader) return fail(reader.error().display());
  auto searcher = vantrel::current_searcher(*reader);
  std::map<std::string, size_t> documents;
  const auto& segments = searcher->segment_readers();
  for (uint32_t ord = 0; ord < segments.size(); ++ord) {
    for (uint32_t doc = 0; doc < segments[ord]->max_doc(); ++doc) {
      if (segments[ord]->is_deleted(doc)) continue;
      auto stored = searcher->fetch_document(vantrel::DocAddress{ord, doc});
      if (!stored) return fail(stored.error().display());
      const auto* path = stored->get_first(path_field);
      ++documents[path && path->as_str() ? *path->as_str() : std::string("<no path>")];
    }
  }
  for (const auto& [path, count] : documents) std::printf("%s %zu\n", path.c_str(), count);
  app.shutdown();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // What the application's main does first: a child started with standard error closed must
  // keep its diagnostics out of the data folder as the application does.
  folioscan::open_missing_standard_descriptors();
  const bool checking = argc == 3 && std::string(argv[1]) == "--check";
  if (argc != 4 && !checking) {
    return fail("usage: <data home> <folder> <ack fd> | --check <data home>");
  }
  // The data folder is found the way the application finds it.
  ::setenv("XDG_DATA_HOME", argv[checking ? 2 : 1], 1);
  auto app = folioscan::shell::AppHandle::create("com.folioscan.app");
  if (checking) return check(app);

  const std::string folder = argv[2];
  ack_fd = std::stoi(argv[3]);
  auto state = set_up(app);
  acknowledge(std::string("S ") + (needs_reindex(*state) ? "1" : "0"));

  // Registered as add_folder registers it, unless it is there already.
  auto folders = folioscan::clone_registered_folders(*state);
  if (!folders) return fail(folders.error());
  if (std::find(folders->begin(), folders->end(), folder) == folders->end()) {
    folders->push_back(folder);
    if (auto saved = folioscan::set_folders(*state, std::move(*folders)); !saved) {
      return fail(saved.error());
    }
  }

  auto data_dir = app.app_data_dir();
  if (!data_dir) return fail(data_dir.error());
  tl::expected<folioscan::IndexSummary, std::string> ran;
  {
    CommitWatcher watcher(*data_dir / folioscan::kIndexFolderName);
    std::atomic<bool> first{true};
    ran = folioscan::detail::run_indexing(
        app, [&](folioscan::PieceContext& context, std::string_view text) {
          if (first.exchange(false)) acknowledge("F");
          return folioscan::split_text_chunks(context, text);
        });
  }
  if (!ran) return fail("the run failed: " + ran.error());
  acknowledge("D " + folioscan::index_summary_json(*ran));
  app.shutdown();
  return 0;
}
