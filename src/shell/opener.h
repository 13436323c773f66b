// Opens a file or an address with the desktop's default application, chosen as GIO's
// default-application launch chooses it; never through a shell command, so no text is ever
// interpreted. The started application can be given the user's file-creation mask in place of
// this process's tighter one.
#pragma once

#include <sys/types.h>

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

  // The file-creation mask of every application the opener starts from now on, in place of the
  // one this process runs with. Call at start, before any thread runs; until it is called they
  // inherit the process's mask.
  static void set_launch_umask(mode_t mask);
};

}  // namespace folioscan::shell
