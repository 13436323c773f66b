/*
 * Parses a command's JSON arguments once, at construction, and answers typed lookups by key. When
 * parsing fails, the reader's error line and column become a byte offset. A scan of the text up to
 * that byte finds the top-level member whose value broke, so every later lookup reports that
 * member instead of a missing key.
 */
#include "src/command_args.h"

#include <algorithm>

namespace folioscan {

namespace {

// The byte offset of a reader's error position (the last byte read) in `text`.
size_t offset_of(std::string_view text, const vantrel::JsonPosition& at) {
  // Lines are counted from 1; a line past the end of the text maps to text.size().
  size_t line_start = 0;
  for (uint64_t line = 1; line < at.line; ++line) {
    size_t next = text.find('\n', line_start);
    if (next == std::string_view::npos) return text.size();
    line_start = next + 1;
  }
  size_t offset = line_start + static_cast<size_t>(at.column);
  return offset > 0 ? std::min(offset - 1, text.size()) : 0;
}

// The key of the top-level member whose value holds byte `offset`, when the text is an object.
std::optional<std::string> member_at(std::string_view text, size_t offset) {
  // Depth counts the braces and brackets opened outside strings; only a colon or comma at depth 1
  // belongs to the outer object.
  int depth = 0;
  bool in_string = false, escaped = false;
  size_t string_start = 0;
  std::string_view last_string;
  // A flag beside a plain view: g++ 12 warns falsely on an optional view here.
  std::string_view key;
  bool has_key = false;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
        // The most recently closed string becomes the key when a top-level colon follows it.
        last_string = text.substr(string_start, i - string_start);
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      string_start = i + 1;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      --depth;
    } else if (c == ':' && depth == 1) {
      key = last_string;
      has_key = true;
    } else if (c == ',' && depth == 1) {
      // A top-level comma ends the member, so an offset between members names none.
      has_key = false;
    }
  }
  if (!has_key || (text.find_first_not_of(" \t\r\n") != text.find('{'))) return std::nullopt;
  // The key as the page wrote it, escapes resolved when they can be.
  std::string quoted = "\"" + std::string(key) + "\"";
  // Quoting the raw key and parsing it resolves escapes; if that fails, the raw text between the
  // quotes is returned.
  if (auto decoded = vantrel::parse_json(quoted); decoded && decoded->is_string()) {
    if (auto text_value = vantrel::read_json_string(*decoded)) return *text_value;
  }
  return std::string(key);
}

}  // namespace

CommandArgs::CommandArgs(std::string command, const shell::InvokeArgs& args)
    : command_(std::move(command)), is_bytes_(args.is_bytes) {
  // A bytes payload is never parsed; find reports it for every key.
  if (!is_bytes_) {
    if (auto parsed = vantrel::parse_json(args.json)) {
      args_ = std::move(*parsed);
    } else {
      parse_error_ = parsed.error();
      // broken_key_ stays empty when the error lies outside any top-level member.
      broken_key_ = member_at(args.json, offset_of(args.json, parsed.error().position()));
    }
  }
}

std::string CommandArgs::error(std::string_view key, std::string_view reason) const {
  return "invalid args `" + std::string(key) + "` for command `" + command_ +
         "`: " + std::string(reason);
}

std::string CommandArgs::missing(std::string_view key) const {
  // For example, missing("path") on open_file gives "invalid args `path` for command `open_file`:
  // command open_file missing required key path".
  return error(key, "command " + command_ + " missing required key " + std::string(key));
}

tl::expected<const vantrel::JsonValue*, std::string> CommandArgs::find(std::string_view key) const {
  if (is_bytes_) {
    return tl::unexpected(error(key, "command " + command_ + " expected a value for key " +
                                         std::string(key) +
                                         " but the IPC call used a bytes payload"));
  }
  // Once parsing has failed, every lookup fails. When the broken member is known, the message
  // names that member, not the key asked for.
  if (parse_error_) {
    // The arguments could not be read: the member that broke them is the one named, so the
    // page learns which value it sent was invalid rather than that a key is missing.
    if (!broken_key_) {
      return tl::unexpected(
          error(key, "the arguments are not valid JSON: " + parse_error_->display()));
    }
    return tl::unexpected(error(*broken_key_, "command " + command_ +
                                                  " has an invalid value for key " + *broken_key_ +
                                                  ": " + parse_error_->display()));
  }
  // Arguments that parsed but are not an object leave every key absent.
  if (!args_.is_object()) return nullptr;
  return args_.find(key);
}

tl::expected<std::string, std::string> CommandArgs::required_string(std::string_view key) const {
  auto value = find(key);
  if (!value) return tl::unexpected(value.error());
  // A null pointer from find means the key is absent, which is reported as missing.
  if (*value == nullptr) return tl::unexpected(missing(key));
  auto text = vantrel::read_json_string(**value);
  if (!text) return tl::unexpected(error(key, text.error().message()));
  return std::move(*text);
}

tl::expected<std::vector<std::string>, std::string> CommandArgs::required_string_list(
    std::string_view key) const {
  auto value = find(key);
  if (!value) return tl::unexpected(value.error());
  if (*value == nullptr) return tl::unexpected(missing(key));
  auto elements = vantrel::read_json_array(**value, "a sequence");
  // The first element that read_json_string rejects fails the whole list, under the list's key.
  if (!elements) return tl::unexpected(error(key, elements.error().message()));
  std::vector<std::string> texts;
  for (const auto& element : *elements) {
    auto text = vantrel::read_json_string(element);
    if (!text) return tl::unexpected(error(key, text.error().message()));
    texts.push_back(std::move(*text));
  }
  return texts;
}

tl::expected<std::optional<uint64_t>, std::string> CommandArgs::optional_count(
    std::string_view key) const {
  auto value = find(key);
  if (!value) return tl::unexpected(value.error());
  if (*value == nullptr || (*value)->is_null()) return std::optional<uint64_t>();
  // The bound is SIZE_MAX, so a count must fit in size_t as well as in uint64_t.
  auto count = vantrel::read_json_unsigned(**value, SIZE_MAX, "usize");
  if (!count) return tl::unexpected(error(key, count.error().message()));
  return std::optional<uint64_t>(*count);
}

tl::expected<std::optional<bool>, std::string> CommandArgs::optional_flag(
    std::string_view key) const {
  auto value = find(key);
  if (!value) return tl::unexpected(value.error());
  if (*value == nullptr || (*value)->is_null()) return std::optional<bool>();
  auto flag = vantrel::read_json_bool(**value);
  if (!flag) return tl::unexpected(error(key, flag.error().message()));
  return std::optional<bool>(*flag);
}

}  // namespace folioscan
