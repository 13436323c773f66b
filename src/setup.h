// The set-up hook: run once on the main thread while the shell builds the application. It
// resolves the data folder, builds the index schema, opens or creates the index, reads the folder
// registry and registers the one AppState.
#pragma once

#include <filesystem>
#include <string>
#include <tl/expected.hpp>

#include "engine/schema/schema.h"
#include "src/app_state.h"
#include "src/shell/app_handle.h"

namespace folioscan {

inline constexpr const char* kIndexFolderName = "vantrel-index";
inline constexpr const char* kMetaFileName = "meta.json";

struct IndexSchema {
  vantrel::SchemaPtr schema;
  IndexFields fields;
};

// The six text fields in schema order: file_name, file_path, root, has_quote, file_stamp, body.
IndexSchema build_index_schema();

// Whether an opened index's stored schema can be used with the handles of `expected`: the checks
// the indexing and search need (file_path, root, has_quote, file_stamp present; file_path and root
// indexed), and every one of the six fields at the position its handle names with the expected
// type. Otherwise the handles would name missing or wrong fields and every run would fail.
bool stored_schema_fits(const vantrel::Schema& stored, const IndexSchema& expected);

tl::expected<void, std::string> setup_app(const shell::AppHandle& app);

}  // namespace folioscan
