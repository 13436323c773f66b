// The search command search_documents: reads the page's request and answers the hits of one
// search job as a JSON array.
#pragma once

#include "src/shell/invoke.h"

namespace folioscan {

// Handles search_documents; false for any other name.
bool dispatch_search_command(shell::InvokeCall& call);

}  // namespace folioscan
