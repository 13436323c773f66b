// `Analyzer`: a tokenizer fused with its filters. It owns its token and work buffers; a stream it
// returns borrows them, so one analyzer serves one thread, and every thread takes its own copy
// (`clone_boxed`) from the tokenizer registry.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "engine/tokenizer/token.h"
#include "engine/tokenizer/token_filters.h"
#include "engine/tokenizer/token_stream.h"
#include "engine/tokenizer/tokenizers.h"

namespace vantrel {

class Analyzer {
 public:
  virtual ~Analyzer() = default;
  // Resets the owned token and returns a stream over `text`. A new call invalidates the
  // streams returned before.
  virtual std::unique_ptr<TokenStream> token_stream(std::string_view text) = 0;
  virtual std::unique_ptr<Analyzer> clone_boxed() const = 0;
};

// A tokenizer followed by filters in order.
class TextAnalyzer final : public Analyzer {
 public:
  TextAnalyzer(std::unique_ptr<Tokenizer> tokenizer,
               std::vector<std::unique_ptr<TokenFilter>> filters);

  std::unique_ptr<TokenStream> token_stream(std::string_view text) override;
  std::unique_ptr<Analyzer> clone_boxed() const override;

 private:
  std::unique_ptr<Tokenizer> tokenizer_;
  std::vector<std::unique_ptr<TokenFilter>> filters_;
  Token token_;
};

// Tokens of 40 bytes or more are dropped by "default" and "en_stem".
constexpr size_t kLongTokenLimit = 40;

// "raw": the whole text as one token.
std::unique_ptr<Analyzer> raw_analyzer();
// "default": simple tokenizer, long-token removal, lower-casing.
std::unique_ptr<Analyzer> default_analyzer();
// "en_stem": as "default", then the English stemmer.
std::unique_ptr<Analyzer> en_stem_analyzer();
// "whitespace": runs between ASCII white space, unchanged.
std::unique_ptr<Analyzer> whitespace_analyzer();

}  // namespace vantrel
