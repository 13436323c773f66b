// `PreTokenizedString`: a text whose tokens were produced outside the engine, and the token
// stream that replays those tokens in order.
#pragma once

#include <string>
#include <vector>

#include "engine/tokenizer/token.h"
#include "engine/tokenizer/token_stream.h"

namespace vantrel {

struct PreTokenizedString {
  std::string text;
  std::vector<Token> tokens;

  friend bool operator==(const PreTokenizedString&, const PreTokenizedString&) = default;
};

class PreTokenizedStream final : public TokenStream {
 public:
  // Borrows the tokens, which must outlive the stream.
  explicit PreTokenizedStream(const PreTokenizedString& value) : tokens_(value.tokens) {}

  bool advance() override;
  // Asking before the first `advance` is a caller bug and panics.
  const Token& current_token() const override;
  Token& current_token_mut() override;

 private:
  std::vector<Token> tokens_;  // a copy: callers may rewrite the current token
  size_t next_ = 0;
};

}  // namespace vantrel
