#include "platform/message_box.hpp"

#include <csignal>
#include <cstdlib>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include "base/diagnostics.hpp"

namespace platform {

namespace {

bool display_present() {
    const char* x = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
    return (x != nullptr && *x != '\0') || (w != nullptr && *w != '\0');
}

}  // namespace

void show_error_box(const std::string& caption, const std::string& text) {
    if (display_present() && gtk_init_check(nullptr, nullptr)) {
        GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK,
                                                   "%s", text.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
        // A termination request (a session that ends, a supervising script)
        // closes the box as its button does, so the caller ends as usual.
        const auto close = [](gpointer box) -> gboolean {
            gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_CLOSE);
            return G_SOURCE_CONTINUE;
        };
        const guint on_term = g_unix_signal_add(SIGTERM, close, dialog);
        const guint on_int = g_unix_signal_add(SIGINT, close, dialog);
        gtk_dialog_run(GTK_DIALOG(dialog));
        g_source_remove(on_term);
        g_source_remove(on_int);
        gtk_widget_destroy(dialog);
        while (gtk_events_pending()) gtk_main_iteration();
        return;
    }
    base::diagnostic(caption + '\n' + text);
}

}  // namespace platform
