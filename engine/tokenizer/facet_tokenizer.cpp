#include "engine/tokenizer/facet_tokenizer.h"

namespace vantrel {

FacetTokenStream::FacetTokenStream(std::string_view encoded_path, Token& token)
    : path_(encoded_path), token_(token) {
  token_.reset();
}

bool FacetTokenStream::advance() {
  switch (state_) {
    case State::Root:
      token_.text.clear();
      state_ = path_.empty() ? State::Done : State::Segments;
      return true;
    case State::Segments: {
      // From the current position (a separator, or the start) up to the next separator after
      // it. A separator at the very start (an empty first segment) is not an end: the root was
      // already given, and that empty prefix would repeat it.
      size_t next = path_.find('\0', offset_ + 1);
      if (next == std::string_view::npos) {
        token_.text.append(path_.substr(offset_));
        state_ = State::Done;
      } else {
        token_.text.append(path_.substr(offset_, next - offset_));
        offset_ = next;
      }
      return true;
    }
    case State::Done:
      return false;
  }
  return false;
}

}  // namespace vantrel
