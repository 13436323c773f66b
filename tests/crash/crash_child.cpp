// The child of the crash suite: opens (or, like set-up, creates) the index in a folder and runs the
// seeded indexing script through a fault-injecting directory, writing "C <steps done>\n" to the
// acknowledgement descriptor after every commit that returned. The driver kills it with SIGKILL at
// a moment of its choosing, or asks it to kill itself at the k-th changing directory call of one
// commit's window (from the return of the commit before it, or from the start, to its own
// return; window 0 is the whole run); with k = 0 the child runs to the end and reports the
// window's call count as "N <count>\n" and, once its merges are done, the whole run's as
// "T <count>\n". The mode is "no-merges" (the application's writer) or "merges" (small segments
// of the given per-thread budget under the default merge policy).
//
// Usage: index_crash_child <folder> <seed> <steps> <files> <ack fd> <window> <k> <mode> <budget>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/directory/mmap_directory.h"
#include "engine/indexer/index_writer.h"
#include "engine/indexer/index_writer_test_support.h"
#include "tests/crash/crash_script.h"
#include "tests/support/fault_directory.h"

namespace {

using folioscan::testing::FaultDirectory;

int ack_fd = -1;

void acknowledge(const std::string& line) {
  // One write per line: the driver may kill us at any moment, a torn line must not be read as a
  // commit.
  const std::string text = line + "\n";
  if (::write(ack_fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    std::_Exit(3);
  }
}

int fail(const std::string& what) {
  std::fprintf(stderr, "index_crash_child: %s\n", what.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 10) {
    return fail("usage: <folder> <seed> <steps> <files> <ack fd> <window> <k> <mode> <budget>");
  }
  const std::filesystem::path folder = argv[1];
  const uint64_t seed = std::stoull(argv[2]);
  const size_t steps = std::stoul(argv[3]);
  const int files = std::stoi(argv[4]);
  ack_fd = std::stoi(argv[5]);
  const size_t window = std::stoul(argv[6]);
  const uint64_t kill_at = std::stoull(argv[7]);
  using folioscan::crash::WriterMode;
  const std::string mode_text = argv[8];
  if (mode_text != folioscan::crash::mode_name(WriterMode::NoMerges) &&
      mode_text != folioscan::crash::mode_name(WriterMode::Merges)) {
    return fail("unknown mode " + mode_text);
  }
  const WriterMode mode = mode_text == folioscan::crash::mode_name(WriterMode::Merges)
                              ? WriterMode::Merges
                              : WriterMode::NoMerges;
  const size_t merge_budget = std::stoul(argv[9]);
  const auto script = folioscan::crash::make_script(seed, steps, files);

  if (!std::filesystem::exists(folder / "meta.json")) {
    auto created = vantrel::create_index_in_dir(folder, folioscan::crash::app_schema());
    if (!created) return fail(created.error().display());
  }
  auto mmap = vantrel::MmapDirectory::open(folder);
  if (!mmap) return fail("cannot open the folder");
  auto fault = std::make_unique<FaultDirectory>(mmap->clone_box());
  FaultDirectory* faults = fault.get();
  auto index = vantrel::testing::open_index_over(std::move(fault));
  if (!index) return fail(index.error().display());

  // The window's first call number; 0 until the window opens.
  std::atomic<uint64_t> window_base{0};
  std::atomic<bool> window_open{window == 0};
  if (kill_at > 0) {
    faults->set_call_hook([&](uint64_t number, const FaultDirectory::LoggedCall&) {
      if (window_open.load() && number == window_base.load() + kill_at) ::raise(SIGKILL);
    });
  }

  auto writer = folioscan::crash::open_script_writer(*index, mode, merge_budget);
  if (!writer) return fail(writer.error().display());

  size_t commits = 0;
  auto ran = folioscan::crash::run_script(*writer, script, 0, [&](size_t done) {
    acknowledge("C " + std::to_string(done));
    if (commits == window && kill_at == 0) {
      acknowledge("N " + std::to_string(faults->num_logged_calls() - window_base.load()));
    }
    ++commits;
    if (commits == window) {
      window_base = faults->num_logged_calls();
      window_open = true;
    }
  });
  if (!ran) return fail(ran.error().display());
  auto finished = vantrel::wait_merging_threads(std::move(*writer));
  if (!finished) return fail(finished.error());
  if (kill_at == 0) acknowledge("T " + std::to_string(faults->num_logged_calls()));
  return 0;
}
