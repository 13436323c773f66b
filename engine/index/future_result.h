// `FutureResult` lives with the directory layer, whose meta-file watcher is its first user; the
// index layer and the segment updater reach it through this header too.
#pragma once

#include "engine/directory/future_result.h"
