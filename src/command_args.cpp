#include "src/command_args.h"

namespace folioscan {

CommandArgs::CommandArgs(std::string command, const shell::InvokeArgs& args)
    : command_(std::move(command)), is_bytes_(args.is_bytes) {
  if (!is_bytes_) {
    // Text that is no JSON at all reads as arguments without members.
    if (auto parsed = vantrel::parse_json(args.json)) args_ = std::move(*parsed);
  }
}

std::string CommandArgs::error(std::string_view key, std::string_view reason) const {
  return "invalid args `" + std::string(key) + "` for command `" + command_ +
         "`: " + std::string(reason);
}

std::string CommandArgs::missing(std::string_view key) const {
  return error(key, "command " + command_ + " missing required key " + std::string(key));
}

tl::expected<const vantrel::JsonValue*, std::string> CommandArgs::find(std::string_view key) const {
  if (is_bytes_) {
    return tl::unexpected(error(key, "command " + command_ + " expected a value for key " +
                                         std::string(key) +
                                         " but the IPC call used a bytes payload"));
  }
  if (!args_.is_object()) return nullptr;
  return args_.find(key);
}

tl::expected<std::string, std::string> CommandArgs::required_string(std::string_view key) const {
  auto value = find(key);
  if (!value) return tl::unexpected(value.error());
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
