#include "internal/shared/webview/webkitview/webkitview.h"

#include "internal/shared/opener/opener.h"
#include "internal/shared/webview/navigation/navigation.h"

namespace webkitview {
namespace {

using navigation::Action;
using navigation::ForNavigation;
using navigation::ForNewWindow;

const char* const kHomeKey = "qd-navigation-home";
const char* const kHooksKey = "qd-navigation-hooks";

const Hooks* HooksOf(WebKitWebView* view) {
  return static_cast<const Hooks*>(g_object_get_data(G_OBJECT(view), kHooksKey));
}

void Carry(WebKitWebView* view, Action action, const std::string& url) {
  const Hooks* hooks = HooksOf(view);
  if (action == Action::kOpenInBrowser) {
    auto st = opener::OpenInBrowser(url);
    if (!st && hooks && hooks->open_failed) hooks->open_failed(url, st.error());
  } else if (action == Action::kRefuse) {
    if (hooks && hooks->refused) hooks->refused(url);
  }
}

std::string RequestURI(WebKitNavigationAction* action) {
  WebKitURIRequest* req = action ? webkit_navigation_action_get_request(action) : nullptr;
  const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
  return uri ? uri : "";
}

gboolean OnDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  std::string url = RequestURI(webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision)));
  Action action = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION
                      ? ForNewWindow(url)
                      : ForNavigation(Home(view), url);
  if (action == Action::kStay) return FALSE;  // the default: load it
  webkit_policy_decision_ignore(decision);
  Carry(view, action, url);
  return TRUE;
}

// window.open: no web view is ever made for it.
GtkWidget* OnCreate(WebKitWebView* view, WebKitNavigationAction* action, gpointer) {
  std::string url = RequestURI(action);
  Carry(view, ForNewWindow(url), url);
  return nullptr;
}

gboolean OnKeyPress(GtkWidget* widget, GdkEventKey* event, gpointer) {
  if (!IsReloadKey(event->keyval, event->state)) return FALSE;
  webkit_web_view_reload(WEBKIT_WEB_VIEW(widget));
  return TRUE;
}

}  // namespace

void ConfigureContext() {
  webkit_web_context_set_cache_model(webkit_web_context_get_default(),
                                     WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
}

WebKitSettings* NewSettings(bool debug) {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, debug);
  // One page per window that stays: nothing to gain from keeping left pages.
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  return settings;
}

GtkWidget* NewView(WebKitSettings* settings, WebKitWebView* open) {
  if (open) {
    return GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", open, "settings", settings, nullptr));
  }
  return webkit_web_view_new_with_settings(settings);
}

bool IsReloadKey(guint keyval, guint state) {
  guint mods = state & (GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK | GDK_META_MASK);
  if (keyval == GDK_KEY_F5) return mods == 0;
  return (keyval == GDK_KEY_r || keyval == GDK_KEY_R) && mods == GDK_CONTROL_MASK;
}

void SetHome(WebKitWebView* view, const std::string& url) {
  g_object_set_data_full(G_OBJECT(view), kHomeKey, g_strdup(url.c_str()), g_free);
}

std::string Home(WebKitWebView* view) {
  auto* home = static_cast<const char*>(g_object_get_data(G_OBJECT(view), kHomeKey));
  return home ? home : "";
}

void Install(WebKitWebView* view, Hooks hooks) {
  g_object_set_data_full(G_OBJECT(view), kHooksKey, new Hooks(std::move(hooks)),
                         [](gpointer p) { delete static_cast<Hooks*>(p); });
  g_signal_connect(view, "decide-policy", G_CALLBACK(OnDecidePolicy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(OnCreate), nullptr);
  g_signal_connect(view, "key-press-event", G_CALLBACK(OnKeyPress), nullptr);
}

}  // namespace webkitview
