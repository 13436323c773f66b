// The file-creation mask in the real window: a folder the user makes with the folder chooser's
// "Create Folder" button follows the user's mask, while everything the application writes in its
// data folder, during the indexing run that follows, stays private. The program runs with the
// permissive mask 022 as the user's; the chooser is GTK's own dialog (no portal runs here),
// driven through its own buttons and name entry.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/window/window_driver.h"

namespace folioscan {
namespace {

using namespace folioscan::testing;

constexpr mode_t kUserMask = 022;

std::filesystem::path temp_root;
std::filesystem::path cases() { return temp_root / "cases"; }
std::filesystem::path data_folder() { return temp_root / "data" / "com.folioscan.app"; }

// The permission bits of `path` in octal ("0755"); "none" when it does not exist.
std::string mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "none";
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return text;
}

// The chooser's file chooser widget: the dialog's content, internal children included.
GtkWidget* find_chooser_widget(GtkWidget* widget) {
  if (GTK_IS_FILE_CHOOSER_WIDGET(widget)) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  struct Search {
    GtkWidget* found = nullptr;
  } search;
  gtk_container_forall(
      GTK_CONTAINER(widget),
      +[](GtkWidget* child, gpointer data) {
        auto* s = static_cast<Search*>(data);
        if (s->found == nullptr) s->found = find_chooser_widget(child);
      },
      &search);
  return search.found;
}

// A part of the chooser widget, by the name its layout gives it.
GtkWidget* chooser_part(GtkWidget* chooser_widget, const char* name) {
  GObject* part = gtk_widget_get_template_child(chooser_widget, GTK_TYPE_FILE_CHOOSER_WIDGET, name);
  return part != nullptr && GTK_IS_WIDGET(part) ? GTK_WIDGET(part) : nullptr;
}

// The chooser's current folder, and its choice: the selected folder, else the current one.
std::string current_folder(GtkWidget* chooser) {
  std::string folder;
  on_main([&] {
    if (char* name = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser))) {
      folder = name;
      g_free(name);
    }
  });
  return folder;
}

std::string chosen(GtkWidget* chooser) {
  std::string folder;
  on_main([&] {
    if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))) {
      folder = name;
      g_free(name);
    }
  });
  return folder;
}

TEST(ChooserMask, AFolderMadeInTheChooserFollowsTheUsersMaskAndTheDataStaysPrivate) {
  ASSERT_TRUE(wait_js("document.querySelector('.folder-empty')"));
  js("document.getElementById('add-folder').click(); return null;");
  GtkWidget* chooser = nullptr;
  ASSERT_TRUE(wait_for([&] { return (chooser = file_chooser()) != nullptr; }));
  on_main([&] { gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), cases().c_str()); });
  ASSERT_TRUE(wait_for([&] { return current_folder(chooser) == cases().string(); }));

  GtkWidget* new_folder_button = nullptr;
  GtkWidget* name_entry = nullptr;
  GtkWidget* create_button = nullptr;
  on_main([&] {
    GtkWidget* widget = find_chooser_widget(chooser);
    if (widget == nullptr) return;
    new_folder_button = chooser_part(widget, "browse_new_folder_button");
    name_entry = chooser_part(widget, "new_folder_name_entry");
    create_button = chooser_part(widget, "new_folder_create_button");
  });
  ASSERT_TRUE(new_folder_button != nullptr && GTK_IS_BUTTON(new_folder_button));
  ASSERT_TRUE(name_entry != nullptr && GTK_IS_ENTRY(name_entry));
  ASSERT_TRUE(create_button != nullptr && GTK_IS_BUTTON(create_button));
  // The chooser shows the button once it browses the folder.
  ASSERT_TRUE(wait_for([&] {
    bool shown = false;
    on_main([&] { shown = gtk_widget_is_visible(new_folder_button); });
    return shown;
  })) << "the folder chooser offers Create Folder";

  // As the user does: Create Folder, type the name, wait for the chooser to accept it, Create.
  on_main([&] { gtk_button_clicked(GTK_BUTTON(new_folder_button)); });
  ASSERT_TRUE(wait_for([&] {
    bool mapped = false;
    on_main([&] { mapped = gtk_widget_get_mapped(name_entry); });
    return mapped;
  }));
  on_main([&] { gtk_entry_set_text(GTK_ENTRY(name_entry), "New matter"); });
  // The chooser checks in the background that no file has the name before it enables Create.
  ASSERT_TRUE(wait_for([&] {
    bool ready = false;
    on_main([&] { ready = gtk_widget_is_sensitive(create_button); });
    return ready;
  }));
  on_main([&] { gtk_button_clicked(GTK_BUTTON(create_button)); });
  // The chooser opens the folder it made, which becomes its choice.
  const auto made = cases() / "New matter";
  ASSERT_TRUE(wait_for([&] { return chosen(chooser) == made.string(); }));
  EXPECT_EQ(mode_of(made), "0755") << "the user's mask, not the application's";

  // The user puts a document in the new folder and adds the folder: the run writes the index,
  // the registry and the locks while the process keeps the user's mask.
  std::ofstream(made / "lease.txt") << "The lease ends in May.\n";
  on_main([&] { gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT); });
  ASSERT_TRUE(wait_status_starts_with("Done"));
  EXPECT_EQ(index_status(), json_text("Done — 1 indexed, 0 unchanged, 0 removed, 0 skipped (1 "
                                      "files scanned)."));
  EXPECT_EQ(js("return [...document.querySelectorAll('.folder-row .folder-path')]"
               ".map((e) => e.textContent);"),
            "[" + json_text(made.string()) + "]");
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(mode_of(made), "0755");

  size_t files = 0;
  std::vector<std::filesystem::path> all = {data_folder()};
  std::error_code error;
  for (std::filesystem::recursive_directory_iterator it(data_folder(), error), end;
       !error && it != end; it.increment(error)) {
    all.push_back(it->path());
  }
  ASSERT_FALSE(error) << error.message();
  for (const auto& path : all) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      EXPECT_EQ(errno, ENOENT) << path;  // a file a merge replaced since the listing
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      EXPECT_EQ(st.st_mode & 07777, 0700u) << path;
    } else {
      ++files;
      EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
      EXPECT_EQ(st.st_mode & 07777, 0600u) << path;
    }
  }
  EXPECT_GT(files, 5u) << "the registry, the locks, the meta files and the segment's files";
}

}  // namespace
}  // namespace folioscan

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The user's mask for this program, whatever the one it was started with.
  ::umask(folioscan::kUserMask);
  return folioscan::testing::run_dispatcher_window_tests(
      "chooser_mask_tests", "folioscan-chooser-mask",
      [](const std::filesystem::path& root, const std::filesystem::path&) {
        folioscan::temp_root = root;
        std::filesystem::create_directories(root / "cases");
      });
}
