/*
 * Runs the native folder chooser modally by spinning a private GLib main loop until the dialog
 * responds or the registered modal-loop stop fires. The response handler and the stop callback
 * both write into a `ChooserRun` on the caller's stack and quit its loop. After the loop returns,
 * the dialog and the loop are torn down.
 */
#include "ui/folder_dialog.h"

#include <gtk/gtk.h>

#include "ui/window.h"

namespace ui {

namespace {

struct ChooserRun {
  GMainLoop* loop = nullptr;
  std::optional<std::string> folder;
};

// Only an accepted response yields a folder; when `g_file_get_path` returns no local path,
// `folder` stays empty.
void OnResponse(GtkNativeDialog* dialog, int response, gpointer data) {
  auto* run = static_cast<ChooserRun*>(data);
  if (response == GTK_RESPONSE_ACCEPT) {
    if (GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog))) {
      if (char* path = g_file_get_path(file)) {
        run->folder = path;
        g_free(path);
      }
      g_object_unref(file);
    }
  }
  g_main_loop_quit(run->loop);
}

}  // namespace

std::optional<std::string> ChooseFolder(Window& owner, const std::string& title) {
  if (!owner.gtk_window() || ModalLoopsRefused()) return std::nullopt;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.c_str(), owner.gtk_window(),
                                                             GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  ChooserRun run;
  run.loop = g_main_loop_new(nullptr, FALSE);
  g_signal_connect(dialog, "response", G_CALLBACK(OnResponse), &run);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  // A stop of the run ends the choice as a cancel.
  const int token = AddModalLoop([dialog, &run] {
    gtk_native_dialog_hide(GTK_NATIVE_DIALOG(dialog));
    run.folder.reset();
    g_main_loop_quit(run.loop);
  });
  g_main_loop_run(run.loop);
  RemoveModalLoop(token);
  // The handler is disconnected before the dialog is destroyed, so no later response can reach
  // `run`, which lives only in this frame.
  g_signal_handlers_disconnect_by_data(dialog, &run);
  gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(dialog));
  g_object_unref(dialog);
  g_main_loop_unref(run.loop);
  return run.folder;
}

}  // namespace ui
