// The search counter as the engine's stop check: a search is stale once the shared counter no
// longer holds the value it started with (a newer search or a cancel moved it). Given to the
// scoring mode of a search's weight, it makes the engine stop between the clauses of a long query
// while the weight and each segment's scorers are built; the caller then answers the stale
// search with the empty list.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/query/query.h"

namespace folioscan {

class StaleSearchCheck final : public vantrel::StopCheck {
 public:
  StaleSearchCheck(const std::atomic<uint64_t>& counter, uint64_t start)
      : counter_(counter), start_(start) {}

  bool stale() const { return counter_.load() != start_; }
  bool stop_requested() const override { return stale(); }

 private:
  const std::atomic<uint64_t>& counter_;
  uint64_t start_;
};

}  // namespace folioscan
