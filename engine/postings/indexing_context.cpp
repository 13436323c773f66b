// The JSON path table of the in-memory index; see indexing_context.h.
#include "engine/postings/indexing_context.h"

#include <algorithm>
#include <numeric>

namespace vantrel {

// Copies the path into the reused scratch string, turning each zero byte into '0', and then looks
// it up. A path not seen before gets the next id, which is the count of paths so far, and is
// stored in paths_ at that index and as a map key. For example, "b" and then "a" get ids 0 and 1,
// and a second "b" returns 0.
uint32_t PathToUnorderedId::get_or_allocate_unordered_id(std::string_view path) {
  scratch_.assign(path);
  std::replace(scratch_.begin(), scratch_.end(), '\0', '0');
  auto it = ids_.find(scratch_);
  if (it != ids_.end()) return it->second;
  const auto id = static_cast<uint32_t>(paths_.size());
  paths_.push_back(scratch_);
  ids_.emplace(scratch_, id);
  return id;
}

namespace {

std::vector<uint32_t> sorted_ids(const std::vector<std::string>& paths) {
  std::vector<uint32_t> order(paths.size());
  // Starts from the ids 0..n-1 and sorts them by their path bytes, so order[rank] is the unordered
  // id at that rank. Paths {"b","a"} give {1,0}.
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(),
            [&](uint32_t a, uint32_t b) { return paths[a] < paths[b]; });
  return order;
}

}  // namespace

std::vector<std::string> PathToUnorderedId::ordered_id_to_path() const {
  std::vector<std::string> out;
  out.reserve(paths_.size());
  for (uint32_t id : sorted_ids(paths_)) out.push_back(paths_[id]);
  return out;
}

std::vector<uint32_t> PathToUnorderedId::unordered_id_to_ordered_id() const {
  const std::vector<uint32_t> order = sorted_ids(paths_);
  std::vector<uint32_t> out(paths_.size());
  // Inverts the ranking. With order {1,0}, out[1]=0 and out[0]=1, so "a" ranks first.
  for (uint32_t rank = 0; rank < order.size(); ++rank) out[order[rank]] = rank;
  return out;
}

size_t PathToUnorderedId::mem_usage() const {
  // An estimate: the vector's slots, one pointer per map bucket, and each text counted twice
  // because it is held in both paths_ and the map key.
  size_t bytes = paths_.capacity() * sizeof(std::string) + ids_.bucket_count() * sizeof(void*);
  for (const std::string& path : paths_) bytes += 2 * path.capacity();
  return bytes;
}

}  // namespace vantrel
