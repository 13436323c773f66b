// The standard descriptors of a program started without them. A launcher may start a program
// with one of 0, 1 and 2 closed (`folioscan 2>&-`); the first descriptor the process opens then
// takes that number, and everything written to standard error goes into it: the data folder's
// lock file or an index file, by the order of opening. Both folioscan and folioscan-reader call
// this first in `main`, before anything opens a file or starts a thread.
#pragma once

namespace folioscan {

// Opens /dev/null onto each of descriptors 0, 1 and 2 that is closed; the open ones are left as
// they are. Gives up at the first /dev/null that cannot be opened: there is nowhere to say so.
void open_missing_standard_descriptors();

}  // namespace folioscan
