// What the tests of the reading process look at from outside: the reading processes a process
// has started, how much processor time one has spent (a reader is busy with a file once it has
// spent more than starting takes), the most memory one has had and the address space it maps,
// whether one is gone or stopped, and a web page that holds a reader for minutes in steps that
// nothing interrupts.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace folioscan::testing {

struct ProcessStat {
  char state = '?';
  pid_t parent = 0;
  std::string name;
  double cpu_seconds = 0;
};

// /proc/<pid>/stat, or nothing when the process is gone.
inline std::optional<ProcessStat> process_stat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const auto open = line.find('('), close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  ProcessStat stat;
  stat.name = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  if (fields.size() < 13) return std::nullopt;
  stat.state = fields[0][0];
  stat.parent = static_cast<pid_t>(std::stol(fields[1]));
  // utime and stime, the 14th and 15th fields of the line.
  stat.cpu_seconds = static_cast<double>(std::stoull(fields[11]) + std::stoull(fields[12])) /
                     static_cast<double>(::sysconf(_SC_CLK_TCK));
  return stat;
}

// The reading processes whose parent is `parent` (the kernel keeps 15 bytes of a name).
inline std::vector<pid_t> reader_processes_of(pid_t parent) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;
    auto stat = process_stat(static_cast<pid_t>(pid));
    if (stat && stat->parent == parent && stat->name == "folioscan-reade" && stat->state != 'Z') {
      found.push_back(static_cast<pid_t>(pid));
    }
  }
  ::closedir(proc);
  return found;
}

// A field of /proc/<pid>/status counted in kB, in bytes; 0 when the process is gone.
inline uint64_t status_bytes(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field)) return std::stoull(line.substr(field.size())) * 1024;
  }
  return 0;
}

// The most resident memory the process has had.
inline uint64_t peak_resident_bytes(pid_t pid) { return status_bytes(pid, "VmHWM:"); }

// The address space it maps now, the measure of the reader's bound.
inline uint64_t address_space_bytes(pid_t pid) { return status_bytes(pid, "VmSize:"); }

// Gone, or a zombie that nothing has reaped yet: it runs no more.
inline bool process_ended(pid_t pid) {
  auto stat = process_stat(pid);
  return !stat || stat->state == 'Z' || stat->state == 'X';
}

// Waits, up to `limit` (a guard against a hang, not a measure), until `pid` is in `state` as
// /proc/<pid>/stat says it ('S' asleep, 'T' stopped), or, with none, until it has ended; false
// when it is not by then.
inline bool wait_for_process(pid_t pid, char state = 0,
                             std::chrono::seconds limit = std::chrono::minutes(2)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto stat = process_stat(pid);
    if (state == 0 ? process_ended(pid) : stat && stat->state == state) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Waits, up to `limit` (a guard against a hang, not a measure), for a reading process of
// `parent`, other than `other`, that has spent `cpu_seconds` of processor time: one busy with a
// costly file.
inline std::optional<pid_t> wait_for_busy_reader(pid_t parent, double cpu_seconds,
                                                 std::chrono::seconds limit, pid_t other = 0) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    for (pid_t pid : reader_processes_of(parent)) {
      if (pid == other) continue;
      auto stat = process_stat(pid);
      if (stat && stat->cpu_seconds >= cpu_seconds) return pid;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

// Under AddressSanitizer a reader would turn a SIGSEGV into its report and an abort; the
// readers started from now on die of the signal itself. The sanitizer reads its options only
// when a program starts, so this program keeps its own.
inline void let_readers_crash_plainly() {
  const char* options = std::getenv("ASAN_OPTIONS");
  const std::string more = std::string(options ? options : "") + ":handle_segv=0";
  ::setenv("ASAN_OPTIONS", more.c_str(), 1);
}

// A page the parser reads for minutes between two looks at the clock: every `</i>` searches the
// whole stack of open `<b>` elements for an `<i>` and stops at the `<div>`, one event each.
inline std::string deep_stack_page(std::size_t opened = 600'000, std::size_t closed = 200'000) {
  std::string page = "<i><div>";
  page.reserve(page.size() + 3 * opened + 4 * closed + 3);
  for (std::size_t i = 0; i < opened; ++i) page += "<b>";
  for (std::size_t i = 0; i < closed; ++i) page += "</i>";
  return page + "end";
}

}  // namespace folioscan::testing
