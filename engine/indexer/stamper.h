// `Stamper`: the opstamp counter an index writer shares with its segment updater. Every add,
// delete, commit and search for merges takes one stamp; a new writer's counter starts at the
// opstamp of the last commit.
#pragma once

#include <atomic>
#include <memory>

#include "engine/indexer/operation.h"

namespace vantrel {

class Stamper {
 public:
  explicit Stamper(Opstamp start) : next_(start) {}

  // The counter's current value; the counter moves on by one in the same atomic step.
  Opstamp stamp() { return next_.fetch_add(1, std::memory_order_relaxed); }
  // The value the next `stamp` would return.
  Opstamp peek() const { return next_.load(std::memory_order_relaxed); }

 private:
  std::atomic<Opstamp> next_;
};

using SharedStamper = std::shared_ptr<Stamper>;

}  // namespace vantrel
