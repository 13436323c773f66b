// The kinds of file a segment consists of, and their names: the segment id as 32 hexadecimal
// digits followed by the component's suffix.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "engine/index/segment_id.h"

namespace vantrel {

class SegmentMeta;

enum class SegmentComponent : uint8_t {
  Postings = 0,    // ".idx"
  Positions = 1,   // ".pos"
  FastFields = 2,  // ".fast"
  FieldNorms = 3,  // ".fieldnorm"
  Terms = 4,       // ".term"
  Store = 5,       // ".store"
  TempStore = 6,   // ".store.temp"
  Delete = 7,      // "." + delete opstamp + ".del"
};

inline constexpr std::array<SegmentComponent, 8> kAllSegmentComponents = {
    SegmentComponent::Postings,   SegmentComponent::Positions, SegmentComponent::FastFields,
    SegmentComponent::FieldNorms, SegmentComponent::Terms,     SegmentComponent::Store,
    SegmentComponent::TempStore,  SegmentComponent::Delete};

// The file name of a component of the segment `id` whose deletes carry `delete_opstamp`
// (0 without deletes).
std::string segment_component_file_name(const SegmentId& id, SegmentComponent component,
                                        uint64_t delete_opstamp);
// `segment_component_path`.
std::string segment_component_path(const SegmentMeta& segment, SegmentComponent component);

}  // namespace vantrel
