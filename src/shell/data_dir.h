// The per-user application data folder: the user's data directory (XDG_DATA_HOME when it is an
// absolute path, else .local/share under the home folder) joined with the application identifier.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace folioscan::shell {

tl::expected<std::filesystem::path, std::string> resolve_app_data_dir(std::string_view identifier);

}  // namespace folioscan::shell
