// The token stream of a facet value: every prefix of the encoded facet path (segments separated
// by 0 bytes), the root (empty text) first. A facet field indexes one term per prefix, so a
// search for a facet also finds the documents of its descendants.
#pragma once

#include <string_view>

#include "engine/tokenizer/token.h"
#include "engine/tokenizer/token_stream.h"

namespace vantrel {

class FacetTokenStream final : public TokenStream {
 public:
  // Writes the prefixes into `token`, which the caller owns and which must outlive the stream.
  FacetTokenStream(std::string_view encoded_path, Token& token);

  bool advance() override;
  const Token& current_token() const override { return token_; }
  Token& current_token_mut() override { return token_; }

 private:
  enum class State { Root, Segments, Done };
  std::string_view path_;
  Token& token_;
  State state_ = State::Root;
  size_t offset_ = 0;
};

}  // namespace vantrel
