// `TokenStream`: the tokens of one text, produced one at a time into a token that the stream
// rewrites in place. A stream borrows its analyzer (or token) and the text for its lifetime.
#pragma once

#include "engine/tokenizer/token.h"

namespace vantrel {

class TokenStream {
 public:
  virtual ~TokenStream() = default;

  // Moves to the next token; false when there is none.
  virtual bool advance() = 0;
  virtual const Token& current_token() const = 0;
  virtual Token& current_token_mut() = 0;

  // `advance`, then the current token, or null at the end.
  const Token* next_token() { return advance() ? &current_token() : nullptr; }

  // Hands every remaining token to `sink`, in order.
  template <class Sink>
  void for_each_token(Sink&& sink) {
    while (advance()) sink(current_token());
  }
};

}  // namespace vantrel
