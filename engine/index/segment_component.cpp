/*
 * Turns a segment id and a component kind into the file name that component is stored under.
 * segment_component_path resolves that name for a recorded segment, taking the id and the delete
 * opstamp from its metadata.
 */
#include "engine/index/segment_component.h"

#include "engine/index/segment_meta.h"

namespace vantrel {

std::string segment_component_file_name(const SegmentId& id, SegmentComponent component,
                                        uint64_t delete_opstamp) {
  std::string name = id.short_uuid_string();
  switch (component) {
    case SegmentComponent::Postings:
      return name + ".idx";
    case SegmentComponent::Positions:
      return name + ".pos";
    case SegmentComponent::FastFields:
      return name + ".fast";
    case SegmentComponent::FieldNorms:
      return name + ".fieldnorm";
    case SegmentComponent::Terms:
      return name + ".term";
    case SegmentComponent::Store:
      return name + ".store";
    case SegmentComponent::TempStore:
      return name + ".store.temp";
    case SegmentComponent::Delete:
      // Only the deletes file carries the opstamp, so records with different deletes name
      // different files. For example, opstamp 42 gives "<32 digits>.42.del", and no deletes gives
      // ".0.del".
      return name + "." + std::to_string(delete_opstamp) + ".del";
  }
  // Reached only when `component` holds a value outside the enumerators; the bare id is returned
  // with no suffix.
  return name;
}

std::string segment_component_path(const SegmentMeta& segment, SegmentComponent component) {
  return segment_component_file_name(segment.id(), component, segment.delete_opstamp());
}

}  // namespace vantrel
