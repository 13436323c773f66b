#include "src/search_command.h"

#include <string>

namespace folioscan {

bool dispatch_search_command(shell::InvokeCall& call) {
  const std::string& name = call.command;
  if (name != "search_documents") return false;
  call.resolver.reject("`" + name + "` is not available yet in this version of folioscan");
  return true;
}

}  // namespace folioscan
