/*
 * Hands a local path or an allowed address to GIO's default-application launch and turns a
 * failure's GError into the error text. open_path turns the path into a file URI through GFile, so
 * the launcher always gets a URI; open_url first checks the scheme against a short allow-list.
 */
#include "src/shell/opener.h"

#include <gio/gio.h>

#include <memory>

namespace folioscan::shell {

namespace {

tl::expected<void, std::string> launch_uri(const char* uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri, nullptr, &error)) {
    std::string text = error != nullptr ? error->message : "the default application failed";
    if (error != nullptr) g_error_free(error);
    return tl::unexpected(std::move(text));
  }
  return {};
}

}  // namespace

tl::expected<void, std::string> Opener::open_path(const std::string& path) const {
  // A NUL would end c_str() early, so a different, shorter path would be opened.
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
  // The scheme is compared without case: HTTPS: passes as https.
  for (auto& c : s) c = static_cast<char>(g_ascii_tolower(c));
  return s == "http" || s == "https" || s == "mailto" || s == "tel";
}

tl::expected<void, std::string> Opener::open_url(const std::string& url) const {
  // The NUL check matters here too: c_str() would otherwise end the address early.
  if (!is_external_url(url) || url.find('\0') != std::string::npos) {
    return tl::unexpected("refused to open " + url + ": not a web, mail or phone address");
  }
  return launch_uri(url.c_str());
}

}  // namespace folioscan::shell
