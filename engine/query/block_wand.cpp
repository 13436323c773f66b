// Block-max WAND over a union of term scorers; see block_wand.h.
#include "engine/query/block_wand.h"

#include <algorithm>

namespace vantrel {

namespace {

struct Entry {
  TermScorer* scorer;
  Score max_score;
  size_t clause;
  DocId doc() const { return scorer->doc(); }
};

// Moves the entry at `i` towards the end while its successor is on a smaller document.
void restore_order(std::vector<Entry>& entries, size_t i) {
  while (i + 1 < entries.size() && entries[i + 1].doc() < entries[i].doc()) {
    std::swap(entries[i], entries[i + 1]);
    ++i;
  }
}

void stable_sort_by_doc(std::vector<Entry>& entries) {
  // Short, nearly sorted lists: insertion sort, stable.
  for (size_t i = 1; i < entries.size(); ++i) {
    for (size_t j = i; j > 0 && entries[j].doc() < entries[j - 1].doc(); --j) {
      std::swap(entries[j], entries[j - 1]);
    }
  }
}

}  // namespace

void block_wand_union(std::vector<std::unique_ptr<TermScorer>>& scorers, Score threshold,
                      const PruningCallback& callback) {
  std::vector<Entry> entries;
  for (size_t i = 0; i < scorers.size(); ++i) {
    if (scorers[i]->doc() == DOCSET_END) continue;
    entries.push_back({scorers[i].get(), scorers[i]->max_score(), i});
  }
  stable_sort_by_doc(entries);
  std::vector<const Entry*> pivot_entries;

  while (!entries.empty()) {
    // Pivot: the first entry at which the maximum scores so far could beat the threshold.
    Score sum = 0.0f;
    size_t pivot = entries.size();
    for (size_t i = 0; i < entries.size(); ++i) {
      sum += entries[i].max_score;
      if (sum * kBoundSlack > threshold) {
        pivot = i;
        break;
      }
    }
    if (pivot == entries.size()) return;
    const DocId pivot_doc = entries[pivot].doc();
    if (pivot_doc == DOCSET_END) return;
    size_t len = pivot + 1;
    while (len < entries.size() && entries[len].doc() == pivot_doc) ++len;

    // Block-max bound of the blocks holding the pivot document.
    Score bound = -0.0f;
    for (size_t i = 0; i < len; ++i) {
      entries[i].scorer->shallow_seek(pivot_doc);
      bound += entries[i].scorer->block_max_score();
    }
    if (bound * kBoundSlack <= threshold) {
      size_t chosen = len - 1;
      for (size_t i = len; i-- > 0;) {
        if (entries[i].max_score > entries[chosen].max_score) chosen = i;
      }
      DocId target = DOCSET_END;
      for (size_t i = 0; i < len; ++i) {
        target = std::min(target, entries[i].scorer->last_doc_in_block());
      }
      if (target != DOCSET_END) ++target;
      for (size_t i = len; i < entries.size(); ++i) target = std::min(target, entries[i].doc());
      entries[chosen].scorer->seek(target);
      restore_order(entries, chosen);
      continue;
    }

    // Align the entries before the pivot on the pivot document.
    bool moved = false;
    for (size_t i = pivot; i-- > 0;) {
      if (entries[i].scorer->seek(pivot_doc) != pivot_doc) {
        if (entries[i].doc() == DOCSET_END) {
          entries[i] = entries.back();
          entries.pop_back();
        }
        if (i < entries.size()) restore_order(entries, i);
        moved = true;
        break;
      }
    }
    if (moved) {
      // A removed entry may have been moved into place from the end, out of order.
      stable_sort_by_doc(entries);
      continue;
    }

    // Score the pivot document, summing in clause order as the exhaustive union does.
    pivot_entries.clear();
    for (size_t i = 0; i < len; ++i) pivot_entries.push_back(&entries[i]);
    std::sort(pivot_entries.begin(), pivot_entries.end(),
              [](const Entry* a, const Entry* b) { return a->clause < b->clause; });
    Score score = -0.0f;
    for (const Entry* entry : pivot_entries) score += entry->scorer->score();
    if (score > threshold) threshold = callback(pivot_doc, score);

    for (size_t i = 0; i < len; ++i) entries[i].scorer->advance();
    for (size_t i = 0; i < entries.size();) {
      if (entries[i].doc() == DOCSET_END) {
        entries[i] = entries.back();
        entries.pop_back();
      } else {
        ++i;
      }
    }
    stable_sort_by_doc(entries);
  }
}

}  // namespace vantrel
