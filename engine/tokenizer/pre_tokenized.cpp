/*
 * Replays a fixed token list: next_ counts the tokens already given, so the current token is
 * tokens_[next_ - 1].
 */
#include "engine/tokenizer/pre_tokenized.h"

#include "engine/common/panic.h"

namespace vantrel {

namespace {
constexpr const char* kNotInitialized =
    "TokenStream not initialized. You should call advance() at least once.";
}

bool PreTokenizedStream::advance() {
  if (next_ >= tokens_.size()) {
    // Past the end next_ stays at size + 1, so current_token fails its second assertion instead of
    // returning the last token.
    next_ = tokens_.size() + 1;
    return false;
  }
  ++next_;
  return true;
}

const Token& PreTokenizedStream::current_token() const {
  VANTREL_ASSERT(next_ > 0, kNotInitialized);
  VANTREL_ASSERT(next_ <= tokens_.size(), "TokenStream has no current token past its end.");
  return tokens_[next_ - 1];
}

Token& PreTokenizedStream::current_token_mut() {
  VANTREL_ASSERT(next_ > 0, kNotInitialized);
  VANTREL_ASSERT(next_ <= tokens_.size(), "TokenStream has no current token past its end.");
  return tokens_[next_ - 1];
}

}  // namespace vantrel
