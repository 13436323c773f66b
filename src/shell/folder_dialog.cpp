#include "src/shell/folder_dialog.h"

#include <gtk/gtk.h>

#include <future>
#include <utility>
#include <vector>

namespace folioscan::shell {

std::string path_to_text_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string text;
  text.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    size_t need = 0;                        // continuation bytes the lead byte asks for
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the first continuation byte
    if (b0 < 0x80) {
      text += static_cast<char>(b0);
      ++i;
      continue;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 2;
      if (b0 == 0xE0) low = 0xA0;   // no overlong forms
      if (b0 == 0xED) high = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 3;
      if (b0 == 0xF0) low = 0x90;   // no overlong forms
      if (b0 == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    }
    // Take the continuation bytes that fit; a sequence cut short is replaced as one.
    size_t len = 1;
    while (need > 0 && len <= need && i + len < bytes.size()) {
      const auto b = static_cast<unsigned char>(bytes[i + len]);
      const bool fits = len == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
      if (!fits) break;
      ++len;
    }
    if (need > 0 && len == need + 1) {
      text.append(bytes.substr(i, len));
    } else {
      text.append(kReplacement);
    }
    i += len;
  }
  return text;
}

namespace {

std::string file_to_text(GFile* file) {
  if (char* path = g_file_get_path(file); path != nullptr) {
    std::string text = path_to_text_lossy(path);
    g_free(path);
    return text;
  }
  char* uri = g_file_get_uri(file);
  std::string text(uri != nullptr ? uri : "");
  g_free(uri);
  return text;
}

}  // namespace

// The open chooser and the promises of the jobs waiting for it; touched on the main thread only.
// One chooser at a time: a request while it is open waits for the same choice instead of
// opening a second chooser over the first.
struct FolderDialog::Pending {
  GtkFileChooserNative* open = nullptr;
  std::vector<std::shared_ptr<std::promise<std::optional<std::string>>>> waiting;
  bool closed = false;

  void finish(std::optional<std::string> choice) {
    if (open == nullptr) return;
    GtkFileChooserNative* dialog = std::exchange(open, nullptr);
    auto promises = std::move(waiting);
    waiting.clear();
    for (auto& promise : promises) promise->set_value(choice);
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(dialog));
    g_object_unref(dialog);
  }
};

FolderDialog::FolderDialog() : pending_(std::make_shared<Pending>()) {}

FolderDialog::~FolderDialog() = default;

std::optional<std::string> FolderDialog::pick_folder() const {
  auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
  auto answer = promise->get_future();
  run_on_main_loop([pending = pending_, promise] {
    if (pending->closed) {
      promise->set_value(std::nullopt);
      return;
    }
    if (pending->open != nullptr) {
      pending->waiting.push_back(promise);
      return;
    }
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    pending->open = dialog;
    pending->waiting.push_back(promise);
    // The pending table outlives every chooser: dismiss_all runs before it goes.
    g_signal_connect(dialog, "response",
                     G_CALLBACK(+[](GtkNativeDialog* d, int response, gpointer data) {
                       auto* table = static_cast<Pending*>(data);
                       std::optional<std::string> choice;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         if (GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(d))) {
                           choice = file_to_text(file);
                           g_object_unref(file);
                         }
                       }
                       table->finish(std::move(choice));
                     }),
                     pending.get());
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
  return answer.get();
}

void FolderDialog::dismiss_all() const {
  pending_->closed = true;
  pending_->finish(std::nullopt);
}

}  // namespace folioscan::shell
