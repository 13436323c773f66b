// `ReplaySource<T>`: a sequence that can be walked again from its start as often as needed. The
// codec choice walks a value list twice (statistics and estimates, then the winner writes), and
// merges produce their lists lazily from the source segments instead of materialising them, so
// the writers of this folder take their inputs in this form: a callable that feeds every item,
// in the same order each time, to the sink it is given.
#pragma once

#include <functional>
#include <span>

namespace vantrel {

template <class T>
using ValueSink = std::function<void(T)>;

template <class T>
using ReplaySource = std::function<void(const ValueSink<T>&)>;

// A source over items held in memory; `items` must outlive the source.
template <class T>
ReplaySource<T> replay_span(std::span<const T> items) {
  return [items](const ValueSink<T>& sink) {
    for (const T& item : items) sink(item);
  };
}

}  // namespace vantrel
