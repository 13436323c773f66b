// The bridge start-up scripts, injected into the top frame of our own scheme only.
//
// The native channel and the invoke key live in an isolated script world of their own: page
// script (and any frame inside the page) shares the DOM with that world but none of its objects,
// so it can neither reach the channel nor read the key. The page interface
// `window.folioscanShell` (invoke and listen) is defined in the page's world and hands each call
// to the bridge world as a DOM event holding JSON text; the bridge adds the key, posts it to the
// shell and hands the answer back the same way. With the opener plugin, external links go to the
// desktop's default application instead of being followed in the web view.
//
// The shell acknowledges each command at once and answers it later by running the settle script
// in the bridge world: a reply to the message itself would have to be built in WebKit's script
// context of that moment, which WebKit replaces after some seconds unused, and a command may take
// minutes (a folder chooser stays open as long as the user likes).
#include <string>
#include <string_view>

#include "engine/common/json.h"
#include "src/shell/folder_dialog.h"
#include "src/shell/shell.h"

namespace folioscan::shell {

namespace {

constexpr std::string_view kBridgeTemplate = R"JS((function () {
  "use strict";
  if (window.top !== window || location.protocol !== "folioscan:" || location.host !== "app") return;
  const KEY = @KEY@;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.folioscanBridge;
  if (!channel) return;

  function reply(id, raw) {
    document.dispatchEvent(new CustomEvent("folioscan-bridge-answer", {
      detail: JSON.stringify([id, raw]),
    }));
  }

  // The calls the shell will answer, by their id here -> the page's id of the call. An id holds
  // a random part of this load of the page, so an answer that comes after a reload (meant for
  // the page that was) matches nothing and is dropped.
  const waiting = new Map();
  const load = Array.from(crypto.getRandomValues(new Uint32Array(4)), (n) => n.toString(16))
    .join("-");
  let nextId = 1;

  function settle(id, raw) {
    const pageId = waiting.get(id);
    if (pageId === undefined) return;
    waiting.delete(id);
    reply(pageId, String(raw));
  }
  // Only scripts of this world see it: the shell's settle script, never the page.
  Object.defineProperty(window, "__folioscanBridgeSettle", {
    value: settle, enumerable: false, configurable: false, writable: false,
  });

  document.addEventListener("folioscan-bridge-call", (event) => {
    let call;
    try {
      call = JSON.parse(String(event.detail));
    } catch (error) {
      return;
    }
    if (!call || typeof call !== "object" || typeof call.id !== "number") return;
    const id = load + ":" + nextId++;
    let message;
    if (call.kind === "open-url") {
      message = { key: KEY, kind: "open-url", url: String(call.url) };
    } else if (call.kind === "invoke") {
      message = { key: KEY, kind: "invoke", id, cmd: String(call.cmd) };
      if (Array.isArray(call.bytes)) {
        message.bytes = call.bytes.map((b) => Number(b) & 255);
      } else {
        message.args = typeof call.args === "string" ? call.args : "{}";
      }
    } else {
      return;
    }
    waiting.set(id, call.id);
    // A text is the answer itself; null only acknowledges a command answered later by id.
    channel.postMessage(message).then(
      (raw) => { if (raw !== null && raw !== undefined) settle(id, raw); },
      (error) => settle(id, JSON.stringify(
        [false, String(error && error.message !== undefined ? error.message : error)])));
  });
})();
)JS";

constexpr std::string_view kPageInterfaceTemplate = R"JS((function () {
  "use strict";
  if (window.top !== window || location.protocol !== "folioscan:") return;
  const OS = @OS@;
  const pending = new Map();
  let nextCallId = 1;
  const listeners = new Map();
  let nextListenerId = 1;

  document.addEventListener("folioscan-bridge-answer", (event) => {
    let answer;
    try {
      answer = JSON.parse(String(event.detail));
    } catch (error) {
      return;
    }
    const entry = Array.isArray(answer) ? pending.get(answer[0]) : undefined;
    if (!entry) return;
    pending.delete(answer[0]);
    let reply;
    try {
      reply = JSON.parse(answer[1]);
    } catch (error) {
      entry.reject("invalid answer from the application");
      return;
    }
    // A failed command rejects with its plain error text.
    if (reply[0]) entry.resolve(reply[1]); else entry.reject(reply[1]);
  });

  function send(call) {
    return new Promise((resolve, reject) => {
      call.id = nextCallId++;
      pending.set(call.id, { resolve, reject });
      document.dispatchEvent(new CustomEvent("folioscan-bridge-call", {
        detail: JSON.stringify(call),
      }));
    });
  }

  function invoke(cmd, args) {
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      const view = args instanceof ArrayBuffer
        ? new Uint8Array(args)
        : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
      return send({ kind: "invoke", cmd: String(cmd), bytes: Array.from(view) });
    }
    const json = JSON.stringify(args === undefined ? {} : args);
    return send({ kind: "invoke", cmd: String(cmd), args: json === undefined ? "{}" : json });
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
    send({ kind: "open-url", url: url.href }).catch(() => {});
  }, true);
)JS";

void replace_once(std::string& text, std::string_view slot, std::string_view value) {
  auto at = text.find(slot);
  if (at != std::string::npos) text.replace(at, slot.size(), value);
}

}  // namespace

std::string make_bridge_script(std::string_view invoke_key) {
  std::string script(kBridgeTemplate);
  // The key's Z85 alphabet holds no quote or backslash, so quoting it is enough.
  std::string quoted_key(1, '"');
  quoted_key.append(invoke_key);
  quoted_key.push_back('"');
  replace_once(script, "@KEY@", quoted_key);
  return script;
}

std::string make_bridge_settle_script(std::string_view call_id, std::string_view answer) {
  // Evaluated scripts must be UTF-8: one ill-formed byte would drop the whole script, and the call
  // would never settle. NULs and other control characters are escaped by the quoting.
  return "window.__folioscanBridgeSettle && window.__folioscanBridgeSettle(" +
         vantrel::json_quote(path_to_text_lossy(call_id)) + ", " +
         vantrel::json_quote(path_to_text_lossy(answer)) + ");";
}

std::string make_page_interface_script(bool with_opener_clicks) {
  std::string script(kPageInterfaceTemplate);
  replace_once(script, "@OS@", "\"linux\"");
  replace_once(script, "@OPENER@", with_opener_clicks ? kOpenerClicks : "");
  return script;
}

}  // namespace folioscan::shell
