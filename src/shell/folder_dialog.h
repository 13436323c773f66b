// The native folder chooser. A blocking-pool job asks for it; the chooser is shown on the main
// loop while the job waits, and closing the application dismisses any chooser still open.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "src/shell/app_handle.h"

namespace folioscan::shell {

// A file-system path as text: each maximal sequence that is not valid UTF-8 (a stray byte, or
// the valid start of a character cut short) becomes one U+FFFD.
std::string path_to_text_lossy(std::string_view bytes);

class FolderDialog {
 public:
  FolderDialog();
  ~FolderDialog();

  // Shows a folder chooser with default options (no title, starting folder or parent) and waits
  // for it. One chooser at a time: while one is open, a second call waits for the same choice. The
  // chosen folder's path (broken UTF-8 replaced by U+FFFD) or its URL when it has no local path;
  // none when dismissed. Must not be called on the main thread.
  std::optional<std::string> pick_folder() const;

  // Dismisses every open chooser (their callers get none). Main thread only.
  void dismiss_all() const;

 private:
  struct Pending;
  std::shared_ptr<Pending> pending_;
};

}  // namespace folioscan::shell
