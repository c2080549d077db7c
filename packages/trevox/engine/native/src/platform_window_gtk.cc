/*
 * Keeps the host's GTK windows and the maps that lead from window ids to windows and from browser
 * ids to window ids. Callers hold a window's content view, and WindowOf climbs from it to the
 * window; the header bar and the id are attached to the window object itself. The maps are plain
 * globals without a lock, so everything here stays on the UI thread. Records and widgets end
 * separately: PlatformUnregisterWindow needs the view still inside its window, so it has to come
 * before PlatformDestroyWindow.
 */
#include <map>

#include "internal/shared/core/strings.h"
#include "packages/trevox/engine/native/src/handler.h"
#include "packages/trevox/engine/native/src/platform_window.h"

namespace trevoxhost {
namespace {

struct HostTitle {
  std::string title;
  std::string subtitle;
  bool hostControls = false;
};

// Holds plain pointers that do not keep a window alive; an entry must be erased before its window
// is destroyed.
std::map<int, GtkWindow*> windowsById;
std::map<uint64_t, int> windowIdByBrowserId;
std::map<int, HostTitle> hostTitles;

const char* const kIdKey = "trevox-window-id";
const char* const kHeaderKey = "trevox-header-bar";

GtkWindow* WindowOf(GtkWidget* view) {
  if (!view) return nullptr;
  GtkWidget* top = gtk_widget_get_toplevel(view);
  // For a widget that is in no window, GTK returns the topmost ancestor, possibly the widget
  // itself, hence the type check.
  return GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
}

// GTK takes UTF-8 only; anything else a page or a command sends is repaired.
std::string Utf8(const std::string& s) { return core::ToValidUTF8(s); }

// The window's close button asks its browser to close; the window goes when
// the browser is gone (the page may still refuse in beforeunload).
gboolean OnDeleteEvent(GtkWidget* window, GdkEvent*, gpointer) {
  int id = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(window), kIdKey));
  if (TrevoxHandler* h = TrevoxHandler::GetInstance()) {
    // TRUE stops GTK's default handling, which would destroy the window before the page has had
    // its say.
    if (h->CloseBrowserForWindowId(id)) return TRUE;
  }
  return FALSE;  // no browser: let the window go
}

}  // namespace

GtkWidget* PlatformCreateWindow(int width, int height, bool resizable, const std::string& title,
                                bool centre, int window_id) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!window) return nullptr;
  GtkWidget* header = gtk_header_bar_new();
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(header), TRUE);
  gtk_window_set_titlebar(GTK_WINDOW(window), header);
  g_object_set_data(G_OBJECT(window), kHeaderKey, header);
  g_object_set_data(G_OBJECT(window), kIdKey, GINT_TO_POINTER(window_id));
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  gtk_window_set_resizable(GTK_WINDOW(window), resizable);
  std::string t = Utf8(title);
  gtk_window_set_title(GTK_WINDOW(window), t.c_str());
  gtk_header_bar_set_title(GTK_HEADER_BAR(header), t.c_str());
  if (centre) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  g_signal_connect(window, "delete-event", G_CALLBACK(OnDeleteEvent), nullptr);
  windowsById[window_id] = GTK_WINDOW(window);
  GtkWidget* view = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window), view);
  return view;
}

void PlatformShowWindow(GtkWidget* view) {
  GtkWindow* w = WindowOf(view);
  if (!w) return;
  gtk_widget_show_all(GTK_WIDGET(w));
  gtk_window_present(w);
}

GtkWidget* PlatformWindowForId(int window_id) {
  auto it = windowsById.find(window_id);
  if (it == windowsById.end()) return nullptr;
  // The one child is the box added in PlatformCreateWindow; the header bar is set as the title bar
  // and does not count as the child.
  return gtk_bin_get_child(GTK_BIN(it->second));
}

void PlatformSetWindowTitle(GtkWidget* view, const std::string& title,
                            const std::string& subtitle) {
  GtkWindow* w = WindowOf(view);
  if (!w) return;
  std::string t = Utf8(title), s = Utf8(subtitle);
  gtk_window_set_title(w, t.c_str());
  auto* header = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(w), kHeaderKey));
  if (!header) return;
  gtk_header_bar_set_title(GTK_HEADER_BAR(header), t.c_str());
  // A null subtitle clears the old one.
  gtk_header_bar_set_subtitle(GTK_HEADER_BAR(header), s.empty() ? nullptr : s.c_str());
}

// Only records the title and that a command set it; showing it is left to PlatformSetWindowTitle.
void PlatformSetHostTitle(int window_id, const std::string& title, const std::string& subtitle) {
  hostTitles[window_id] = HostTitle{title, subtitle, true};
}

bool PlatformHostControlsTitle(int window_id) {
  auto it = hostTitles.find(window_id);
  return it != hostTitles.end() && it->second.hostControls;
}

void PlatformRegisterWindowBrowser(int window_id, uint64_t browser_id) {
  windowIdByBrowserId[browser_id] = window_id;
}

int PlatformWindowIdForBrowser(uint64_t browser_id) {
  auto it = windowIdByBrowserId.find(browser_id);
  return it == windowIdByBrowserId.end() ? -1 : it->second;
}

void PlatformUnregisterWindow(GtkWidget* view) {
  GtkWindow* w = WindowOf(view);
  if (!w) return;
  // Stays -1 when the window was never recorded.
  int this_id = -1;
  for (auto it = windowsById.begin(); it != windowsById.end();) {
    if (it->second == w) {
      this_id = it->first;
      hostTitles.erase(it->first);
      it = windowsById.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = windowIdByBrowserId.begin(); it != windowIdByBrowserId.end();) {
    // Also drops browsers whose window id is no longer in windowsById, so leftovers of other
    // windows go in the same sweep.
    if (it->second == this_id || !windowsById.count(it->second)) {
      it = windowIdByBrowserId.erase(it);
    } else {
      ++it;
    }
  }
}

void PlatformNotifyBrowserViewReady(WebKitWebView* browser, GtkWidget* view) {
  if (!browser || !view) return;
  gtk_widget_grab_focus(GTK_WIDGET(browser));
}

// Leaves the subtitle alone and does not look at hostTitles; a caller that wants a command's title
// to last asks PlatformHostControlsTitle first.
void PlatformTitleChange(WebKitWebView* browser, const std::string& title) {
  GtkWidget* top = browser ? gtk_widget_get_toplevel(GTK_WIDGET(browser)) : nullptr;
  if (!top || !GTK_IS_WINDOW(top)) return;
  std::string t = Utf8(title);
  gtk_window_set_title(GTK_WINDOW(top), t.c_str());
  if (auto* header = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(top), kHeaderKey))) {
    gtk_header_bar_set_title(GTK_HEADER_BAR(header), t.c_str());
  }
}

void PlatformDestroyWindow(GtkWidget* view) {
  if (GtkWindow* w = WindowOf(view)) gtk_widget_destroy(GTK_WIDGET(w));
}

}  // namespace trevoxhost
