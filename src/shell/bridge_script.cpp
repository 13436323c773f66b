// The bridge start-up script, injected into the top frame of our own scheme only. It exposes
// the page interface `window.folioscanShell` (invoke and listen), carries the invoke key that
// the shell checks on every call, and with the opener plugin sends external links to the
// desktop's default application instead of following them in the web view.
#include <string>
#include <string_view>

#include "src/shell/shell.h"

namespace folioscan::shell {

namespace {

constexpr std::string_view kBridgeTemplate = R"JS((function () {
  "use strict";
  if (window.top !== window || location.protocol !== "folioscan:") return;
  const KEY = @KEY@;
  const OS = @OS@;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.folioscanBridge;
  if (!channel) return;
  const post = (message) => channel.postMessage(message);
  const listeners = new Map();
  let nextListenerId = 1;

  function settle(raw) {
    const reply = JSON.parse(raw);
    if (reply[0]) return reply[1];
    throw reply[1];
  }

  function invoke(cmd, args) {
    let message;
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      const view = args instanceof ArrayBuffer
        ? new Uint8Array(args)
        : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
      message = { key: KEY, kind: "invoke", cmd: String(cmd), bytes: Array.from(view) };
    } else {
      const json = JSON.stringify(args === undefined ? {} : args);
      message = { key: KEY, kind: "invoke", cmd: String(cmd), args: json === undefined ? "{}" : json };
    }
    // A failed command rejects with its plain error text.
    return post(message).then(settle, (error) => {
      throw String(error && error.message !== undefined ? error.message : error);
    });
  }

  function listen(event, handler) {
    if (typeof event !== "string" || !/^[A-Za-z0-9\-/:_]+$/.test(event)) {
      return Promise.reject("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
    }
    if (typeof handler !== "function") return Promise.reject("listen needs a handler function");
    const id = nextListenerId++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    return Promise.resolve(() => { const set = listeners.get(event); if (set) set.delete(id); });
  }

  function deliver(event, payloadText) {
    const set = listeners.get(event);
    if (!set) return;
    const payload = JSON.parse(payloadText);
    for (const [id, handler] of Array.from(set)) {
      try {
        handler({ event, id, payload });
      } catch (error) {
        console.error(error);
      }
    }
  }

  Object.defineProperty(window, "folioscanShell", {
    value: Object.freeze({ invoke, listen, os: OS }),
    enumerable: true, configurable: false, writable: false,
  });
  Object.defineProperty(window, "__folioscanShellDeliver", {
    value: deliver, enumerable: false, configurable: false, writable: false,
  });
@OPENER@})();
)JS";

constexpr std::string_view kOpenerClicks = R"JS(
  document.addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const link = event.target && event.target.closest ? event.target.closest("a[href]") : null;
    if (!link) return;
    let url;
    try { url = new URL(link.href, location.href); } catch (error) { return; }
    if (!["http:", "https:", "mailto:", "tel:"].includes(url.protocol)) return;
    if (link.target !== "_blank" && !event.ctrlKey && !event.shiftKey) return;
    event.preventDefault();
    post({ key: KEY, kind: "open-url", url: url.href }).catch(() => {});
  }, true);
)JS";

void replace_once(std::string& text, std::string_view slot, std::string_view value) {
  auto at = text.find(slot);
  if (at != std::string::npos) text.replace(at, slot.size(), value);
}

}  // namespace

std::string make_bridge_script(std::string_view invoke_key, bool with_opener_clicks) {
  std::string script(kBridgeTemplate);
  // The key's Z85 alphabet holds no quote or backslash, so quoting it is enough.
  std::string quoted_key(1, '"');
  quoted_key.append(invoke_key);
  quoted_key.push_back('"');
  replace_once(script, "@KEY@", quoted_key);
  replace_once(script, "@OS@", "\"linux\"");
  replace_once(script, "@OPENER@", with_opener_clicks ? kOpenerClicks : "");
  return script;
}

}  // namespace folioscan::shell
