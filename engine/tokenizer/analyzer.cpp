/*
 * Builds the stock analyzers and the stream that runs a tokenizer's tokens through an analyzer's
 * filters. TextAnalyzer resets its own token, hands it to the tokenizer, and wraps the tokenizer's
 * stream in FilteredTokenStream only when it has filters. That stream advances the inner one until
 * every filter, in vector order, keeps a token. It refers to the analyzer's filter vector, so the
 * analyzer must outlive it.
 */
#include "engine/tokenizer/analyzer.h"

namespace vantrel {

namespace {

class FilteredTokenStream final : public TokenStream {
 public:
  FilteredTokenStream(std::unique_ptr<TokenStream> inner,
                      const std::vector<std::unique_ptr<TokenFilter>>& filters)
      : inner_(std::move(inner)), filters_(filters) {}

  // Dropped tokens are skipped within one call; the caller sees only kept tokens, with the
  // positions the tokenizer gave them.
  bool advance() override {
    while (inner_->advance()) {
      if (keep(inner_->current_token_mut())) return true;
    }
    return false;
  }
  const Token& current_token() const override { return inner_->current_token(); }
  Token& current_token_mut() override { return inner_->current_token_mut(); }

 private:
  bool keep(Token& token) {
    for (const auto& filter : filters_) {
      // Stops at the first filter that drops the token, so later filters never see it.
      if (!filter->apply(token)) return false;
    }
    return true;
  }

  std::unique_ptr<TokenStream> inner_;
  const std::vector<std::unique_ptr<TokenFilter>>& filters_;
};

template <class TokenizerT, class... Filters>
std::unique_ptr<Analyzer> make_analyzer(std::unique_ptr<Filters>... filters) {
  std::vector<std::unique_ptr<TokenFilter>> list;
  (list.push_back(std::move(filters)), ...);
  return std::make_unique<TextAnalyzer>(std::make_unique<TokenizerT>(), std::move(list));
}

}  // namespace

TextAnalyzer::TextAnalyzer(std::unique_ptr<Tokenizer> tokenizer,
                           std::vector<std::unique_ptr<TokenFilter>> filters)
    : tokenizer_(std::move(tokenizer)), filters_(std::move(filters)) {}

std::unique_ptr<TokenStream> TextAnalyzer::token_stream(std::string_view text) {
  // The reset puts the position one step before 0, so each text's first token gets position 0.
  token_.reset();
  auto inner = tokenizer_->token_stream(text, token_);
  if (filters_.empty()) return inner;
  return std::make_unique<FilteredTokenStream>(std::move(inner), filters_);
}

std::unique_ptr<Analyzer> TextAnalyzer::clone_boxed() const {
  std::vector<std::unique_ptr<TokenFilter>> filters;
  filters.reserve(filters_.size());
  for (const auto& f : filters_) filters.push_back(f->clone_boxed());
  return std::make_unique<TextAnalyzer>(tokenizer_->clone_boxed(), std::move(filters));
}

std::unique_ptr<Analyzer> raw_analyzer() { return make_analyzer<RawTokenizer>(); }

std::unique_ptr<Analyzer> default_analyzer() {
  return make_analyzer<SimpleTokenizer>(std::make_unique<LongTokenFilter>(kLongTokenLimit),
                                        std::make_unique<LowercaseFilter>());
}

std::unique_ptr<Analyzer> en_stem_analyzer() {
  return make_analyzer<SimpleTokenizer>(std::make_unique<LongTokenFilter>(kLongTokenLimit),
                                        std::make_unique<LowercaseFilter>(),
                                        std::make_unique<StemFilter>(StemmerLanguage::English));
}

std::unique_ptr<Analyzer> whitespace_analyzer() { return make_analyzer<WhitespaceTokenizer>(); }

}  // namespace vantrel
