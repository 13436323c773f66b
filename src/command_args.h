// Reading a command's named arguments from the page's call. Every failure is the text the page
// receives: "invalid args `{key}` for command `{command}`: {reason}".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "engine/common/json.h"
#include "src/shell/invoke.h"

namespace folioscan {

class CommandArgs {
 public:
  CommandArgs(std::string command, const shell::InvokeArgs& args);

  tl::expected<std::string, std::string> required_string(std::string_view key) const;
  tl::expected<std::vector<std::string>, std::string> required_string_list(
      std::string_view key) const;
  // Absent or null is none; otherwise a non-negative integer.
  tl::expected<std::optional<uint64_t>, std::string> optional_count(std::string_view key) const;
  // Absent or null is none; otherwise true or false.
  tl::expected<std::optional<bool>, std::string> optional_flag(std::string_view key) const;

 private:
  // The member's value: none when absent (or when the arguments are no object); the bytes-payload
  // error when the call carried bytes.
  tl::expected<const vantrel::JsonValue*, std::string> find(std::string_view key) const;
  std::string error(std::string_view key, std::string_view reason) const;
  std::string missing(std::string_view key) const;

  std::string command_;
  bool is_bytes_ = false;
  vantrel::JsonValue args_;
  // Set when the arguments text could not be read at all (e.g. a string holding a lone
  // surrogate escape): the reader's error and the member whose value it stood in, if any.
  std::optional<vantrel::JsonError> parse_error_;
  std::optional<std::string> broken_key_;
};

}  // namespace folioscan
