/*
 * Builds facets from segments joined by the NUL separator, and renders the "/a/b" display form by
 * turning each separator into '/'.
 */
#include "engine/schema/facet.h"

namespace vantrel {

Facet Facet::from_segments(const std::vector<std::string_view>& segments) {
  std::string encoded;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) encoded.push_back(kSeparator);
    encoded.append(segments[i]);
  }
  return Facet(std::move(encoded));
}

std::string Facet::to_string() const {
  std::string out;
  out.reserve(encoded_.size() + 1);
  out.push_back('/');
  for (char c : encoded_) {
    if (c == kSeparator) {
      out.push_back('/');
    } else if (c == '/' || c == '\\') {
      // Both '/' and '\' inside a segment print as "\/", so "x\y" displays as "/x\/y".
      out += "\\/";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string Facet::debug() const { return "Facet(" + to_string() + ")"; }

}  // namespace vantrel
