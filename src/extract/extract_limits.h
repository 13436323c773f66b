// What one extraction may spend. A small file can ask for far more text than it holds (a long
// shared string behind thousands of cells, a repeated cell, one sheet listed thousands of
// times), and it can ask for hours of work without producing any (a workbook listing a hundred
// thousand empty sheets, one page whose content inflates to a gigabyte); so every reader that
// multiplies or accumulates text draws on one text budget as the text is produced, before it is
// put together, and every reader that loops asks `check_stop` as it goes: between pages and
// between sheets, and inside a page as the PDF reader reads it. `check_stop` answers both the
// caller's stop request and the file's time budget.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "src/extract/extract.h"
#include "src/extract/extract_error.h"

namespace folioscan {

// The most text one file may produce, the same ceiling as for one archive entry.
inline constexpr uint64_t kMaxExtractedText = uint64_t{256} << 20;

// The wall time one file's extraction may take, from the start of `extract_text`. Past it the
// file is Failed, so that one file cannot hold an indexing run for hours; a later run does not
// try it again until it changes.
inline constexpr std::chrono::milliseconds kExtractTimeBudget = std::chrono::minutes(3);

// "3 minutes", "1 minute", "90 seconds", "50 ms": a time budget as the failure reason shows it.
inline std::string describe_time_budget(std::chrono::milliseconds budget) {
  const auto ms = budget.count();
  auto counted = [](long long n, const char* unit) {
    return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
  };
  if (ms > 0 && ms % 60'000 == 0) return counted(ms / 60'000, "minute");
  if (ms > 0 && ms % 1'000 == 0) return counted(ms / 1'000, "second");
  return std::to_string(ms) + " ms";
}

// Why a file was Failed when its reading outlasted `budget`.
inline std::string timed_out_reason(std::chrono::milliseconds budget) {
  return "reading took longer than " + describe_time_budget(budget);
}

class ExtractLimits {
 public:
  // The time budget starts now.
  explicit ExtractLimits(StopRequested stop = {}, uint64_t text_budget = kMaxExtractedText,
                         std::chrono::milliseconds time_budget = kExtractTimeBudget)
      : stop_(std::move(stop)),
        budget_(text_budget),
        time_budget_(time_budget),
        deadline_(std::chrono::steady_clock::now() + time_budget) {}

  // Counts `bytes` more text; `Message` when the file's text would pass the budget, so the
  // caller can stop before it materialises the text.
  ExtractResult<void> charge(uint64_t bytes) {
    if (bytes > budget_ - used_) {
      const bool mib = budget_ % (uint64_t{1} << 20) == 0;
      return tl::unexpected(ExtractError::msg("the file's text exceeds the limit of " +
                                              std::to_string(mib ? budget_ >> 20 : budget_) +
                                              (mib ? " MiB" : " bytes")));
    }
    used_ += bytes;
    return {};
  }

  // `Stopped` once the caller has asked to stop; `TimedOut` once the time budget is spent (and
  // from then on). Cheap enough to ask every few operations: one clock read.
  ExtractResult<void> check_stop() const {
    if (stop_ && stop_()) return tl::unexpected(ExtractError::stopped());
    if (timed_out_ || std::chrono::steady_clock::now() >= deadline_) {
      timed_out_ = true;
      return tl::unexpected(ExtractError::timed_out(timed_out_reason()));
    }
    return {};
  }

  // Whether `check_stop` has found the time budget spent. A reader may drop the error it got
  // (a sheet that cannot be read costs only its own text); the outcome still says why.
  bool timed_out() const { return timed_out_; }
  std::string timed_out_reason() const { return folioscan::timed_out_reason(time_budget_); }

  // Whether a step expected to take at most `expected` still fits in the time budget: a reader
  // asks before a step that nothing can interrupt (a PDF page's layout, a web page's parse), and
  // does without it when it does not (a PDF page gives its words in the order they are drawn)
  // or declines it with `would_outlast` (a web page).
  bool has_time_for(std::chrono::duration<double> expected) const {
    return std::chrono::steady_clock::now() + expected <= deadline_;
  }
  // The reason a step was declined: `what` says what made it too long.
  ExtractError would_outlast(const std::string& what) const {
    return ExtractError::timed_out("reading could take longer than " +
                                   describe_time_budget(time_budget_) + ": " + what);
  }

  uint64_t budget() const { return budget_; }
  std::chrono::milliseconds time_budget() const { return time_budget_; }

 private:
  StopRequested stop_;
  uint64_t budget_;
  uint64_t used_ = 0;
  std::chrono::milliseconds time_budget_;
  std::chrono::steady_clock::time_point deadline_;
  mutable bool timed_out_ = false;
};

}  // namespace folioscan
