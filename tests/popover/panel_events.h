#pragma once

// What the panel's desktop tests share: the events the panel sent through its callback, and the
// panel's window among GTK's toplevels.

#include <gtk/gtk.h>

#include <string>
#include <vector>

namespace tavrinel::popover::testing {

inline std::vector<std::string> g_events;

inline void record(const char* event) {
  g_events.emplace_back(event);
}

inline GtkWindow* popover_window() {
  GListModel* windows = gtk_window_get_toplevels();
  for (guint i = 0; i < g_list_model_get_n_items(windows); ++i) {
    auto* window = static_cast<GtkWindow*>(g_list_model_get_item(windows, i));
    g_object_unref(window);
    if (std::string(gtk_widget_get_name(GTK_WIDGET(window))) == "tavrinel-popover") {
      return window;
    }
  }
  return nullptr;
}

}  // namespace tavrinel::popover::testing
