// The folder commands add_folder, remove_folder and reindex_folders: each changes (or keeps) the
// registered folder list and answers with the summary of one indexing run.
#pragma once

#include "src/shell/invoke.h"

namespace folioscan {

// Handles the three folder commands; false for any other name.
bool dispatch_folder_command(shell::InvokeCall& call);

}  // namespace folioscan
