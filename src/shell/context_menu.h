// The web view's context menu. WebKit's default menu offers navigation, reload, downloads and
// inspection, none of which belongs in the application (a download would save a remote file
// without asking; a reload would throw the page's state away). Only the editing actions stay.
#pragma once

typedef struct _WebKitContextMenu WebKitContextMenu;

namespace folioscan::shell {

// Removes every item but Copy, Cut, Paste and Select All (WebKit offers those only where text is
// selected or editable). True when something is left to show.
bool keep_editing_items(WebKitContextMenu* menu);

}  // namespace folioscan::shell
