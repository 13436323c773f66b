#include "src/folder_commands.h"

#include <string>

namespace folioscan {

bool dispatch_folder_command(shell::InvokeCall& call) {
  const std::string& name = call.command;
  if (name != "add_folder" && name != "remove_folder" && name != "reindex_folders") return false;
  call.resolver.reject("`" + name + "` is not available yet in this version of folioscan");
  return true;
}

}  // namespace folioscan
