// Opens a file or an address with the desktop's default application through GIO's
// default-application launch; never through a shell command, so no text is ever interpreted.
// The started application inherits this process's file-creation mask (the application leaves the
// user's in place), so the documents the user saves from it are made as the user's own files.
#pragma once

#include <string>
#include <tl/expected.hpp>

namespace folioscan::shell {

class Opener {
 public:
  // Opens the local path exactly as given (a symbolic link is passed as the link). Waits until
  // the launch succeeded or failed; the error is the launcher's text.
  tl::expected<void, std::string> open_path(const std::string& path) const;

  // Opens an http:, https:, mailto: or tel: address; any other scheme is refused.
  tl::expected<void, std::string> open_url(const std::string& url) const;

  static bool is_external_url(const std::string& url);
};

}  // namespace folioscan::shell
