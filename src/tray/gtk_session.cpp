/*
 * Opens GTK once; the locale call must come before gtk_init_check to have effect, and retries skip
 * it.
 */
#include "tray/gtk_session.h"

#include <gtk/gtk.h>

namespace kavri_host {

bool gtkReady() {
    static bool ready = false;
    if (ready) return true;
    static bool localeKept = false;
    if (!localeKept) {
        gtk_disable_setlocale();
        localeKept = true;
    }
    ready = gtk_init_check(nullptr, nullptr);
    return ready;
}

}  // namespace kavri_host
