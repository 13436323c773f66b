/*
 * Strips a WebKit context menu down to its editing actions and tells the caller whether any are
 * left to show.
 */
#include "src/shell/context_menu.h"

#include <webkit2/webkit2.h>

#include <vector>

namespace folioscan::shell {

bool keep_editing_items(WebKitContextMenu* menu) {
  // Items are collected first and removed afterwards, because removing them would change the item
  // list being walked.
  std::vector<WebKitContextMenuItem*> drop;
  for (GList* l = webkit_context_menu_get_items(menu); l != nullptr; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    switch (webkit_context_menu_item_get_stock_action(item)) {
      case WEBKIT_CONTEXT_MENU_ACTION_COPY:
      case WEBKIT_CONTEXT_MENU_ACTION_CUT:
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
      case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
        break;
      default:  // separators and sub-menus included
        drop.push_back(item);
    }
  }
  for (auto* item : drop) webkit_context_menu_remove(menu, item);
  return webkit_context_menu_get_n_items(menu) > 0;
}

}  // namespace folioscan::shell
