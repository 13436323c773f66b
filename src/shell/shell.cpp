/*
 * Runs a GTK window that hosts the page in WebKit: ShellBuilder gathers the invoke key, scripts,
 * hooks and plugin flags, and run copies them into a ShellRun that lives until g_application_run
 * returns. Assets come from an in-memory list under the page scheme with a content security
 * policy, and navigation, downloads and new windows away from the page are refused. Bridge
 * messages are checked for origin and key, acknowledged at once, and answered later by id from the
 * main loop. A web process that ends is reloaded, or replaced by a native label when it ends too
 * often.
 */
#include "src/shell/shell.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <future>
#include <memory>

#include "engine/common/json.h"
#include "src/shell/context_menu.h"
#include "src/shell/folder_dialog.h"
#include "src/shell/invoke_key.h"
#include "src/shell/opener.h"

namespace folioscan::shell {

// Scripts and styles only from our own scheme; nothing remote, no inline script, no frames,
// no plugins, no form posts.
const char* const kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "font-src 'self'; connect-src 'none'; frame-src 'none'; frame-ancestors 'none'; "
    "object-src 'none'; base-uri 'none'; form-action 'none'";

namespace {

// The signal detail in create_window and the handler registration both use this name, so they must
// stay equal.
constexpr const char* kChannelName = "folioscanBridge";

// Reads a string property, giving empty text when the property is absent or not a string, so
// callers compare text instead of checking types.
std::string js_string(JSCValue* object, const char* property) {
  JSCValue* value = jsc_value_object_get_property(object, property);
  std::string text;
  if (value != nullptr && jsc_value_is_string(value)) {
    char* raw = jsc_value_to_string(value);
    text = raw;
    g_free(raw);
  }
  // jsc_value_object_get_property returns a new reference, released here whether or not it held a
  // string.
  if (value != nullptr) g_object_unref(value);
  return text;
}

// Everything one run of the shell owns; lives on the main thread from `run` to its return.
struct ShellRun final : WindowControl {
  ShellConfig config;
  AppHandle handle;
  std::string invoke_key;
  std::string bridge_script;
  std::string page_script;
  SetupHook setup;
  InvokeHandler invoke_handler;
  std::function<void(const WindowControl&)> page_loaded;
  bool opener_plugin = false;

  GtkApplication* gtk_app = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::optional<std::string> setup_error;
  bool page_loaded_once = false;
  // Times of recent web-process ends; on_web_process_terminated drops those older than a minute
  // before counting.
  std::deque<std::chrono::steady_clock::time_point> web_process_ends;  // within the last minute
  // What a late answer reaches this run through: it expires with the run. Main thread only.
  const std::shared_ptr<ShellRun*> alive = std::make_shared<ShellRun*>(this);

  ShellRun(ShellConfig c, AppHandle h) : config(std::move(c)), handle(std::move(h)) {}

  // ---- WindowControl, for the window tests ----
  AppHandle app() const override { return handle; }

  // Blocks the caller until the main-thread job and WebKit's callback fill the promise.
  tl::expected<std::string, std::string> run_script(std::string body) const override {
    auto promise = std::make_shared<std::promise<tl::expected<std::string, std::string>>>();
    auto answer = promise->get_future();
    handle.run_on_main([this, body = std::move(body), promise] {
      if (view == nullptr) {
        promise->set_value(tl::unexpected(std::string("the window is closed")));
        return;
      }
      // The async wrapper lets the body use await and return; the result is JSON text, with
      // undefined turned into null so that stringify always yields text, e.g. a body of "return 2"
      // answers "2".
      std::string wrapped = "return (async () => {\n" + body +
                            "\n})().then((v) => JSON.stringify(v === undefined ? null : v));";
      // A heap copy of the shared promise travels through the C callback as its user data; the
      // callback takes it back into a unique_ptr, which frees it on every path.
      auto* box =
          new std::shared_ptr<std::promise<tl::expected<std::string, std::string>>>(promise);
      webkit_web_view_call_async_javascript_function(
          view, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
          +[](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::shared_ptr<std::promise<tl::expected<std::string, std::string>>>>
                p(static_cast<
                    std::shared_ptr<std::promise<tl::expected<std::string, std::string>>>*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(source), result, &error);
            if (value == nullptr) {
              (*p)->set_value(tl::unexpected(std::string(error ? error->message : "failed")));
              if (error) g_error_free(error);
              return;
            }
            // The function's value is already the JSON string, so its text is the answer; a null
            // conversion gives "null".
            char* text = jsc_value_to_string(value);
            (*p)->set_value(std::string(text ? text : "null"));
            g_free(text);
            g_object_unref(value);
          },
          box);
    });
    return answer.get();
  }

  tl::expected<void, std::string> save_snapshot(std::filesystem::path png) const override {
    auto promise = std::make_shared<std::promise<tl::expected<void, std::string>>>();
    auto answer = promise->get_future();
    // The promise and destination file travel together as the snapshot callback's data, and the
    // callback owns and deletes the Job.
    struct Job {
      std::shared_ptr<std::promise<tl::expected<void, std::string>>> promise;
      std::string path;
    };
    handle.run_on_main([this, promise, path = png.string()] {
      if (view == nullptr) {
        promise->set_value(tl::unexpected(std::string("the window is closed")));
        return;
      }
      webkit_web_view_get_snapshot(
          view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
          +[](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Job> job(static_cast<Job*>(data));
            GError* error = nullptr;
            cairo_surface_t* surface =
                webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (surface == nullptr) {
              job->promise->set_value(tl::unexpected(std::string(error ? error->message : "")));
              if (error) g_error_free(error);
              return;
            }
            // The PNG is written before the promise is set, so the file exists when save_snapshot
            // returns success.
            cairo_status_t status = cairo_surface_write_to_png(surface, job->path.c_str());
            cairo_surface_destroy(surface);
            if (status != CAIRO_STATUS_SUCCESS) {
              job->promise->set_value(tl::unexpected(std::string(cairo_status_to_string(status))));
            } else {
              job->promise->set_value({});
            }
          },
          new Job{promise, path});
    });
    return answer.get();
  }

  // Only asks the window to close and returns at once; once destroy runs, view and window are null
  // and later run_script and save_snapshot calls answer that the window is closed.
  void quit() const override {
    handle.run_on_main([this] {
      if (window != nullptr) gtk_window_close(GTK_WINDOW(window));
    });
  }

  // ---- the page's scheme ----
  static void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<ShellRun*>(data);
    std::string path = webkit_uri_scheme_request_get_path(request);
    std::string host;
    if (const char* uri = webkit_uri_scheme_request_get_uri(request)) {
      // The host comes from a full parse of the URI; a URI that fails to parse leaves it empty, so
      // the request is refused as not found.
      GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
      if (parsed != nullptr) {
        host = g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "";
        g_uri_unref(parsed);
      }
    }
    // An empty or root path means the configured start page, e.g. path "/" becomes "/index.html"
    // when start_page is "index.html".
    if (path.empty() || path == "/") path = "/" + self->config.window.start_page;
    const Asset* found = nullptr;
    // Only host app is served; if two assets share a path, the later one in the list wins.
    if (host == "app") {
      for (const auto& asset : self->config.assets) {
        if (asset.path == path) found = &asset;
      }
    }
    if (found == nullptr) {
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path.c_str());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    // The assets live in the program's read-only data for its whole life: no copy needed.
    GInputStream* stream = g_memory_input_stream_new_from_data(
        found->bytes.data(), static_cast<gssize>(found->bytes.size()), nullptr);
    // The size is given up front, so WebKit knows the content length.
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(found->bytes.size()));
    webkit_uri_scheme_response_set_content_type(response, std::string(found->mime_type).c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    // A fresh header set with the security policy, nosniff and no-store, so no asset is kept in a
    // cache.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
    // The headers replace the response's own, so the type is repeated here for nosniff.
    soup_message_headers_append(headers, "Content-Type", std::string(found->mime_type).c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  // ---- the invoke bridge ----
  bool from_our_page() const {
    if (view == nullptr) return false;
    const char* uri = webkit_web_view_get_uri(view);
    // The trailing slash keeps an origin that only begins with the same text, such as a longer
    // host name, from passing.
    std::string prefix = std::string(kPageOrigin) + "/";
    return uri != nullptr && std::string_view(uri).starts_with(prefix);
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* message,
                             WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<ShellRun*>(data);
    JSCContext* context = jsc_value_get_context(message);
    // Answers synchronously through the reply with JSON text [ok, payload]; an error is quoted,
    // e.g. [false,"invoke refused: unknown message"].
    auto answer_now = [&](bool ok, const std::string& payload) {
      std::string text =
          ok ? "[true," + payload + "]" : "[false," + vantrel::json_quote(payload) + "]";
      JSCValue* value = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
    };
    // Only the bridge world can post here (the channel is registered in it alone), and that
    // world exists only in the top frame of our own page; the key must be this start's.
    if (!jsc_value_is_object(message) || !self->from_our_page() ||
        js_string(message, "key") != self->invoke_key) {
      answer_now(false, "invoke refused: the call did not come from the application's page");
      return TRUE;
    }
    std::string kind = js_string(message, "kind");
    if (kind == "open-url") {
      std::string url = js_string(message, "url");
      // Without the opener plugin the address is acknowledged as success, but nothing is opened.
      if (self->opener_plugin) {
        if (auto opened = Opener().open_url(url); !opened) {
          std::fprintf(stderr, "[folioscan:open] %s\n", opened.error().c_str());
          answer_now(false, opened.error());
          return TRUE;
        }
      }
      answer_now(true, "null");
      return TRUE;
    }
    if (kind != "invoke") {
      answer_now(false, "invoke refused: unknown message");
      return TRUE;
    }
    InvokeArgs args;
    JSCValue* bytes = jsc_value_object_get_property(message, "bytes");
    // A bytes array makes the arguments raw: each element is read as a 32-bit integer and only its
    // low eight bits are kept, so 256 becomes 0 and 257 becomes 1.
    if (bytes != nullptr && jsc_value_is_array(bytes)) {
      args.is_bytes = true;
      JSCValue* length = jsc_value_object_get_property(bytes, "length");
      // A length of zero or less adds no bytes.
      int32_t n = jsc_value_to_int32(length);
      g_object_unref(length);
      for (int32_t i = 0; i < n; ++i) {
        JSCValue* item = jsc_value_object_get_property_at_index(bytes, static_cast<guint>(i));
        args.bytes.push_back(static_cast<uint8_t>(jsc_value_to_int32(item)));
        g_object_unref(item);
      }
    } else {
      // Otherwise the args property is taken as JSON text; a missing or non-string one becomes {}.
      args.json = js_string(message, "args");
      if (args.json.empty()) args.json = "{}";
    }
    if (bytes != nullptr) g_object_unref(bytes);

    // The message is acknowledged now, in this handler, while its script context is WebKit's
    // current one; the answer goes to the bridge world by the call's id when it comes. Nothing of
    // the message's context is kept: WebKit replaces that context after some seconds unused, and
    // a value of the old one handed to WebKit later can crash it.
    const std::string id = js_string(message, "id");
    std::string command = js_string(message, "cmd");
    // The acknowledgement is null; the command's answer arrives later through settle_call.
    JSCValue* ack = jsc_value_new_null(context);
    webkit_script_message_reply_return_value(reply, ack);
    g_object_unref(ack);
    // The answer may come from any thread, and after the window has gone; it is delivered from
    // an idle callback on the main loop, never inside this signal handler. It holds neither the
    // window nor the application handle, so a call left unanswered keeps nothing alive.
    Resolver resolver(
        [alive = std::weak_ptr<ShellRun*>(self->alive), id](bool ok, std::string payload) {
          run_on_main_loop([alive, id, ok, payload = std::move(payload)] {
            if (auto shell = alive.lock()) (*shell)->settle_call(id, ok, payload);
          });
        });
    // deliver_invoke rejects unknown commands through this same resolver, so even that answer
    // comes back through settle_call from an idle callback.
    deliver_invoke(self->invoke_handler,
                   InvokeCall{std::move(command), std::move(args), self->handle, resolver});
    return TRUE;
  }

  // Settles the bridge's call `id` with a command's answer. A page that reloaded, or a web
  // process that was replaced, no longer knows the id and ignores it.
  void settle_call(const std::string& id, bool ok, const std::string& payload) {
    // After destroy or show_plain_message, view is null and the answer is dropped.
    if (view == nullptr) return;
    std::string answer =
        ok ? "[true," + payload + "]" : "[false," + vantrel::json_quote(payload) + "]";
    // Evaluated in kBridgeWorld, the world the bridge script was injected into, not the page's.
    std::string script = make_bridge_settle_script(id, answer);
    webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()),
                                        kBridgeWorld, nullptr, nullptr, nullptr, nullptr);
  }

  void deliver_event(const std::string& name, const std::string& payload) {
    if (view == nullptr) return;
    // Name and payload are both quoted as JS strings; evaluated in the page's world, and the guard
    // skips delivery while the page has not defined the receiver.
    std::string script = "window.__folioscanShellDeliver && window.__folioscanShellDeliver(" +
                         vantrel::json_quote(name) + ", " + vantrel::json_quote(payload) + ");";
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }

  // ---- navigation, downloads, the context menu, the web process ----
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      // What the view cannot show would become a download: refused.
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (webkit_response_policy_decision_is_mime_type_supported(response)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      std::string prefix = std::string(kPageOrigin) + "/";
      // Same prefix test as from_our_page, so a navigation is allowed exactly when the resulting
      // page would pass the bridge's origin check.
      if (uri != nullptr && std::string_view(uri).starts_with(prefix)) {
        webkit_policy_decision_use(decision);
      } else {
        // Leaving our page is refused; external links go through the opener's click script.
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    // window.open and links that target a new window open nothing.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // Other decision types keep WebKit's default handling.
    return FALSE;
  }

  // No download ever: the application saves nothing the page asks it to.
  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
    std::fprintf(stderr, "[folioscan] refused a download of %s\n", uri != nullptr ? uri : "");
    webkit_download_cancel(download);
  }

  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                  WebKitHitTestResult*, gpointer) {
    // Returning FALSE lets WebKit show the menu as keep_editing_items left it.
    return keep_editing_items(menu) ? FALSE : TRUE;  // TRUE: no menu at all
  }

  // The page's web process ended (crashed, ran out of memory): the window would stay frozen.
  // Reload the page; its state comes back through the commands. When it keeps ending, say so
  // plainly instead, in a native label that needs no web process.
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                        gpointer data) {
    auto* self = static_cast<ShellRun*>(data);
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                          ? "exceeded its memory limit"
                          : "was terminated";
    const auto now = std::chrono::steady_clock::now();
    self->web_process_ends.push_back(now);
    // Entries older than a minute are dropped from the front; the newest entry is now itself, so
    // the loop stops before the deque empties.
    while (now - self->web_process_ends.front() > std::chrono::minutes(1)) {
      self->web_process_ends.pop_front();
    }
    // Ends at 0 s, 20 s and 50 s count three; an end at 70 s drops the 0 s entry and counts three
    // again (20 s, 50 s, 70 s), so only ends within one minute reach the limit.
    if (static_cast<int>(self->web_process_ends.size()) >= kMaxWebProcessEndsPerMinute) {
      std::fprintf(stderr, "[folioscan] the page's web process %s again; showing a message\n", why);
      // Not inside the view's own signal: removing the view may finalise it.
      self->handle.run_on_main([self] { self->show_plain_message(kPageStoppedMessage); });
      return;
    }
    std::fprintf(stderr, "[folioscan] the page's web process %s; reloading the page\n", why);
    webkit_web_view_reload(self->view);
  }

  // Swaps the web view for a wrapped, centred label; the webview sink is cleared first, so
  // application events no longer target the removed view.
  void show_plain_message(const char* text) {
    if (window == nullptr || view == nullptr) return;
    handle.set_webview_sink(nullptr);
    GtkWidget* old = GTK_WIDGET(view);
    // view becomes null before removal, so run_script, settle_call, deliver_event and a second
    // call here all stop early.
    view = nullptr;
    gtk_container_remove(GTK_CONTAINER(window), old);  // drops the window's reference
    GtkWidget* label = gtk_label_new(text);
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
    gtk_widget_set_margin_start(label, 48);
    gtk_widget_set_margin_end(label, 48);
    gtk_container_add(GTK_CONTAINER(window), label);
    gtk_widget_show(label);
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<ShellRun*>(data);
    // page_loaded runs once per run, on the first finished load; reloads after a web-process end
    // do not call it again.
    if (event != WEBKIT_LOAD_FINISHED || self->page_loaded_once) return;
    self->page_loaded_once = true;
    if (self->page_loaded) self->page_loaded(*self);
  }

  // ---- the window ----
  void create_window() {
    // An ephemeral context keeps no website data such as cookies or storage on disk.
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(context, std::string(kPageScheme).c_str(),
                                           &ShellRun::serve_asset, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Secure: WebKit treats the scheme like https for mixed-content checks; CORS-enabled:
    // cross-origin requests to it are allowed under CORS.
    webkit_security_manager_register_uri_scheme_as_secure(security,
                                                          std::string(kPageScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                                std::string(kPageScheme).c_str());
    g_signal_connect(context, "download-started", G_CALLBACK(&ShellRun::on_download_started), this);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Both scripts are limited to addresses under the page origin, so no other document gets them.
    std::string allow = std::string(kPageOrigin) + "/*";
    const char* allow_list[] = {allow.c_str(), nullptr};
    // The bridge first, in its own world, so that it listens before the page can call.
    WebKitUserScript* bridge = webkit_user_script_new_for_world(
        bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, allow_list, nullptr);
    webkit_user_content_manager_add_script(content, bridge);
    webkit_user_script_unref(bridge);
    // The page interface script goes into the page's own world, added after the bridge in the same
    // manager.
    WebKitUserScript* page =
        webkit_user_script_new(page_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(content, page);
    webkit_user_script_unref(page);
    // The signal detail must equal the channel name registered just below.
    g_signal_connect(content,
                     (std::string("script-message-with-reply-received::") + kChannelName).c_str(),
                     G_CALLBACK(&ShellRun::on_message), this);
    // Registered in the bridge world only: page script and frames have no such channel.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kChannelName,
                                                                           kBridgeWorld);

    // The view takes its own references to content and context through these properties, so this
    // function releases its references right away.
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                        "user-content-manager", content, nullptr));
    g_object_unref(content);
    g_object_unref(context);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    // Developer tools stay off and scripts cannot open windows by themselves; console messages
    // still reach stdout.
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&ShellRun::on_decide_policy), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(&ShellRun::on_load_changed), this);
    g_signal_connect(view, "context-menu", G_CALLBACK(&ShellRun::on_context_menu), this);
    g_signal_connect(view, "web-process-terminated",
                     G_CALLBACK(&ShellRun::on_web_process_terminated), this);

    window = gtk_application_window_new(gtk_app);
    gtk_window_set_title(GTK_WINDOW(window), config.window.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(config.window.width),
                                static_cast<int>(config.window.height));
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    // destroy clears the sink and both pointers, so every later main-thread job finds view null
    // and stops.
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                       auto* self = static_cast<ShellRun*>(data);
                       self->handle.set_webview_sink(nullptr);
                       self->view = nullptr;
                       self->window = nullptr;
                     }),
                     this);
    // Application events reach the page through deliver_event until destroy or show_plain_message
    // clears this sink.
    handle.set_webview_sink([this](const std::string& name, const std::string& payload) {
      deliver_event(name, payload);
    });

    // Built from the same origin-plus-slash prefix that navigation and the bridge accept.
    std::string start = std::string(kPageOrigin) + "/" + config.window.start_page;
    webkit_web_view_load_uri(view, start.c_str());
    gtk_widget_show_all(window);
  }

  static void on_startup(GApplication*, gpointer data) {
    auto* self = static_cast<ShellRun*>(data);
    // With no setup hook startup does nothing; a failing hook records its error and quits, and
    // on_activate then creates no window.
    if (!self->setup) return;
    if (auto done = self->setup(self->handle); !done) {
      self->setup_error = done.error();
      g_application_quit(G_APPLICATION(self->gtk_app));
    }
  }

  static void on_activate(GApplication*, gpointer data) {
    auto* self = static_cast<ShellRun*>(data);
    if (self->setup_error) return;
    // A second start lands here in the running instance: show the window it already has.
    if (self->window != nullptr) {
      gtk_window_present(GTK_WINDOW(self->window));
      return;
    }
    self->create_window();
  }
};

}  // namespace

// One key per builder, embedded in its bridge script; without a working random source no builder
// is made.
tl::expected<ShellBuilder, std::string> ShellBuilder::create() {
  auto key = make_invoke_key();
  if (!key) return tl::unexpected(key.error());
  ShellBuilder builder;
  builder.invoke_key_ = std::move(*key);
  builder.bridge_script_ = make_bridge_script(builder.invoke_key_);
  // The page interface starts without the opener's part; add_opener_plugin rebuilds it with true.
  builder.page_script_ = make_page_interface_script(false);
  return builder;
}

ShellBuilder& ShellBuilder::add_dialog_plugin() {
  dialog_plugin_ = true;
  return *this;
}

ShellBuilder& ShellBuilder::add_opener_plugin() {
  opener_plugin_ = true;
  page_script_ = make_page_interface_script(true);
  return *this;
}

ShellBuilder& ShellBuilder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

ShellBuilder& ShellBuilder::invoke_handler(InvokeHandler handler) {
  invoke_handler_ = std::move(handler);
  return *this;
}

ShellBuilder& ShellBuilder::on_page_loaded(std::function<void(const WindowControl&)> hook) {
  page_loaded_ = std::move(hook);
  return *this;
}

tl::expected<int, std::string> ShellBuilder::run(ShellConfig config) {
  AppHandle handle = AppHandle::create(config.identifier);
  // The ShellRun is owned here and handed to the signals as a raw pointer; it lives until run
  // returns, after the application object is released.
  auto shell = std::make_unique<ShellRun>(std::move(config), handle);
  shell->invoke_key = invoke_key_;
  shell->bridge_script = bridge_script_;
  shell->page_script = page_script_;
  shell->setup = setup_;
  shell->invoke_handler = invoke_handler_;
  shell->page_loaded = page_loaded_;
  shell->opener_plugin = opener_plugin_;

  // The dialog is dismissed on exit, so a job waiting in pick_folder receives none instead of
  // waiting for a chooser that can no longer answer.
  if (dialog_plugin_) {
    auto dialog = std::make_shared<FolderDialog>();
    handle.manage(dialog);
    handle.on_exit([dialog] { dialog->dismiss_all(); });
  }
  // The managed Opener is separate from on_message, which opens addresses with a fresh Opener each
  // time.
  if (opener_plugin_) handle.manage(std::make_shared<Opener>());

  g_set_application_name(shell->config.product_name.c_str());
  // Single instance uses the default flags, so a second start reaches on_activate in the running
  // process; otherwise each start runs on its own.
  GApplicationFlags flags =
      shell->config.single_instance ? G_APPLICATION_DEFAULT_FLAGS : G_APPLICATION_NON_UNIQUE;
  shell->gtk_app = gtk_application_new(shell->config.identifier.c_str(), flags);
  // Startup runs before activate, so setup finishes, or fails, before any window exists.
  g_signal_connect(shell->gtk_app, "startup", G_CALLBACK(&ShellRun::on_startup), shell.get());
  g_signal_connect(shell->gtk_app, "activate", G_CALLBACK(&ShellRun::on_activate), shell.get());
  // No command-line arguments are passed on: argc 0 and no argv.
  int status = g_application_run(G_APPLICATION(shell->gtk_app), 0, nullptr);
  handle.shutdown();
  g_object_unref(shell->gtk_app);
  shell->gtk_app = nullptr;
  // A setup error takes precedence over the loop's exit status.
  if (shell->setup_error) return tl::unexpected(*shell->setup_error);
  return status;
}

}  // namespace folioscan::shell
