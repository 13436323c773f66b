#include "src/shell/opener.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>

namespace folioscan::shell {

namespace {

// The mask for started applications; negative until set (they inherit the process's).
std::atomic<int> launch_umask{-1};

// Runs in the child between fork and exec, where only async-signal-safe calls may be made.
void apply_launch_umask(gpointer mask) { ::umask(static_cast<mode_t>(GPOINTER_TO_UINT(mask))); }

tl::expected<void, std::string> failure(GError* error) {
  std::string text = error != nullptr ? error->message : "the default application failed";
  if (error != nullptr) g_error_free(error);
  return tl::unexpected(std::move(text));
}

// The application GIO's default-application launch picks for `uri`, in its order: the handler
// of the address's scheme, else that of the file's type. Null when there is none.
GAppInfo* default_handler(const char* uri) {
  GAppInfo* app = nullptr;
  if (char* scheme = g_uri_parse_scheme(uri); scheme != nullptr) {
    if (scheme[0] != '\0') app = g_app_info_get_default_for_uri_scheme(scheme);
    g_free(scheme);
  }
  if (app == nullptr) {
    std::unique_ptr<GFile, decltype(&g_object_unref)> file(g_file_new_for_uri(uri), g_object_unref);
    app = g_file_query_default_handler(file.get(), nullptr, nullptr);
  }
  return app;
}

tl::expected<void, std::string> launch_uri(const char* uri) {
  const int mask = launch_umask.load();
  std::unique_ptr<GAppInfo, decltype(&g_object_unref)> app(
      mask >= 0 ? default_handler(uri) : nullptr, g_object_unref);
  if (app != nullptr && G_IS_DESKTOP_APP_INFO(app.get())) {
    // Started as GIO starts it, with the user's mask: this process's private one would make
    // the files the user saves from the viewer unreadable to anyone else.
    GList uris{const_cast<char*>(uri), nullptr, nullptr};
    GError* error = nullptr;
    if (!g_desktop_app_info_launch_uris_as_manager(
            G_DESKTOP_APP_INFO(app.get()), &uris, nullptr, G_SPAWN_SEARCH_PATH, apply_launch_umask,
            GUINT_TO_POINTER(static_cast<guint>(mask)), nullptr, nullptr, &error)) {
      return failure(error);
    }
    return {};
  }
  // No mask to give, no handler or one GIO starts some other way: GIO's own launch, whose
  // texts say why nothing opened.
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri, nullptr, &error)) return failure(error);
  return {};
}

}  // namespace

void Opener::set_launch_umask(mode_t mask) { launch_umask.store(static_cast<int>(mask & 0777)); }

tl::expected<void, std::string> Opener::open_path(const std::string& path) const {
  if (path.find('\0') != std::string::npos) return tl::unexpected(std::string("path holds a NUL"));
  std::unique_ptr<GFile, decltype(&g_object_unref)> file(g_file_new_for_path(path.c_str()),
                                                         g_object_unref);
  std::unique_ptr<char, decltype(&g_free)> uri(g_file_get_uri(file.get()), g_free);
  return launch_uri(uri.get());
}

bool Opener::is_external_url(const std::string& url) {
  std::unique_ptr<char, decltype(&g_free)> scheme(g_uri_parse_scheme(url.c_str()), g_free);
  if (!scheme) return false;
  std::string s(scheme.get());
  for (auto& c : s) c = static_cast<char>(g_ascii_tolower(c));
  return s == "http" || s == "https" || s == "mailto" || s == "tel";
}

tl::expected<void, std::string> Opener::open_url(const std::string& url) const {
  if (!is_external_url(url) || url.find('\0') != std::string::npos) {
    return tl::unexpected("refused to open " + url + ": not a web, mail or phone address");
  }
  return launch_uri(url.c_str());
}

}  // namespace folioscan::shell
