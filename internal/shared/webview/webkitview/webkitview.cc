/*
 * Keeps a WebKitGTK view on its own pages, hands other addresses to the system browser or refuses
 * them, and saves downloads to disk. ConfigureContext wires downloads once for the default web
 * context, while Install wires navigation, popups and keys for one view; signal callbacks then do
 * the work. Those callbacks carry no user data: home address, hooks and flags hang on the GObjects
 * under the string keys below. A download reaches the hooks and the page through the view it
 * belongs to.
 */
#include "internal/shared/webview/webkitview/webkitview.h"

#include "internal/shared/opener/opener.h"
#include "internal/shared/webview/navigation/download.h"
#include "internal/shared/webview/navigation/navigation.h"

namespace webkitview {
namespace {

using navigation::Action;
using navigation::ForNavigation;
using navigation::ForNewWindow;

const char* const kHomeKey = "qd-navigation-home";
// Set on a view once its page committed a load: its web process runs.
const char* const kCommittedKey = "qd-committed-a-load";
// Holds a heap-allocated Hooks owned by the view. It is absent until Install ran, so readers check
// for null.
const char* const kHooksKey = "qd-navigation-hooks";
const char* const kLinkScriptKey = "qd-script-links-blocked";
// Set on a download that failed, because WebKit emits "finished" after "failed" too.
const char* const kDownloadFailedKey = "qd-download-failed";

// WebKit runs a javascript: link's script without asking the navigation
// filter. This catches the click first, in a world of its own that the
// page's scripts cannot reach, and cancels what the link would do; the
// page's own click handlers still run.
const char* const kScriptLinks = R"js(
addEventListener("click", (e) => {
  for (const n of e.composedPath()) {
    if (!(n instanceof Element) || (n.localName !== "a" && n.localName !== "area")) continue;
    const raw = n.getAttribute("href") ?? n.getAttributeNS("http://www.w3.org/1999/xlink", "href");
    if (raw === null) return;
    try {
      if (new URL(raw, document.baseURI).protocol === "javascript:") e.preventDefault();
    } catch (_) {}
    return;
  }
}, true);
)js";

const Hooks* HooksOf(WebKitWebView* view) {
  return static_cast<const Hooks*>(g_object_get_data(G_OBJECT(view), kHooksKey));
}

// Acts on an address that will not load in the window. Other actions than these two have no effect
// here. The view may have no hooks, and each hook may be an empty std::function, which would throw
// if called, so both are tested.
void Carry(WebKitWebView* view, Action action, const std::string& url) {
  const Hooks* hooks = HooksOf(view);
  if (action == Action::kOpenInBrowser) {
    auto st = opener::OpenInBrowser(url);
    if (!st && hooks && hooks->open_failed) hooks->open_failed(url, st.error());
  } else if (action == Action::kRefuse) {
    if (hooks && hooks->refused) hooks->refused(url);
  }
}

// A null at any step gives "", so the navigation rules judge an empty address instead of a null
// pointer.
std::string RequestURI(WebKitNavigationAction* action) {
  WebKitURIRequest* req = action ? webkit_navigation_action_get_request(action) : nullptr;
  const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
  return uri ? uri : "";
}

gboolean OnDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer) {
  // Response decisions are not navigation decisions, so the cast below would be wrong for them;
  // FALSE leaves them to WebKit.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  std::string url = RequestURI(webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision)));
  // A new window is judged by its address alone, a navigation also against the view's home.
  Action action = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION
                      ? ForNewWindow(url)
                      : ForNavigation(Home(view), url);
  // For a new-window request the default leads on to the "create" signal, where OnCreate still
  // makes no view.
  if (action == Action::kStay) return FALSE;  // the default: load it
  if (action == Action::kDownload) {
    webkit_policy_decision_download(decision);
    return TRUE;
  }
  // TRUE tells WebKit the decision was made here, so each path that returns it must first settle
  // the decision with download or ignore.
  webkit_policy_decision_ignore(decision);
  Carry(view, action, url);
  return TRUE;
}

// The user's download folder (created when missing), else the home folder.
std::string DownloadDir() {
  // GLib owns this string, and it is null when no such folder is configured.
  const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (dir && *dir) {
    g_mkdir_with_parents(dir, 0755);
    return dir;
  }
  std::string fallback = std::string(g_get_home_dir()) + "/Downloads";
  // The call also returns 0 when the folder already exists.
  if (g_mkdir_with_parents(fallback.c_str(), 0755) == 0) return fallback;
  return g_get_home_dir();
}

gboolean OnDecideDestination(WebKitDownload* download, gchar* suggested, gpointer) {
  // The suggested name comes from outside the program, so it passes through SafeDownloadName
  // before it becomes part of a path.
  std::string path = navigation::FreeDownloadPath(
      DownloadDir(), navigation::SafeDownloadName(suggested ? suggested : ""));
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (!uri) {
    webkit_download_cancel(download);
    return TRUE;
  }
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

// The page of the view learns how its download went (kDownloadEvent); the
// values travel as arguments, never as script text.
void TellPage(WebKitWebView* view, const std::string& name, const std::string& path,
              const std::string& error) {
  // The download may have no view, or outlive it.
  if (!view) return;
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(name.c_str()));
  g_variant_builder_add(&args, "{sv}", "path", g_variant_new_string(path.c_str()));
  g_variant_builder_add(&args, "{sv}", "error", g_variant_new_string(error.c_str()));
  // WebKit runs this as a function body with name, path and error as its parameters. An empty
  // error is false in JavaScript, so "" selects {name, path}, while "disk full" selects {name,
  // error}.
  std::string body = std::string("window.dispatchEvent(new CustomEvent(\"") + kDownloadEvent +
                     "\", {detail: error ? {name, error} : {name, path}}));";
  // The first null names no script world, so the event fires in the page's own. The call takes
  // over the floating variant, and without a callback the result is dropped.
  webkit_web_view_call_async_javascript_function(view, body.c_str(), -1,
                                                 g_variant_builder_end(&args), nullptr, nullptr,
                                                 nullptr, nullptr, nullptr);
}

std::string DownloadURL(WebKitDownload* download) {
  WebKitURIRequest* req = webkit_download_get_request(download);
  const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
  return uri ? uri : "";
}

void OnDownloadFailed(WebKitDownload* download, GError* error, gpointer) {
  // Marked before anything is reported, so that the "finished" signal that follows does not count
  // the file as saved.
  g_object_set_data(G_OBJECT(download), kDownloadFailedKey, GINT_TO_POINTER(1));
  std::string why = error && error->message ? error->message : "download failed";
  WebKitWebView* view = webkit_download_get_web_view(download);
  const Hooks* hooks = view ? HooksOf(view) : nullptr;
  if (hooks && hooks->download_failed) hooks->download_failed(DownloadURL(download), why);
  TellPage(view, "", "", why);
}

void OnDownloadFinished(WebKitDownload* download, gpointer) {
  if (g_object_get_data(G_OBJECT(download), kDownloadFailedKey)) return;
  const char* dest = webkit_download_get_destination(download);
  gchar* file = dest ? g_filename_from_uri(dest, nullptr, nullptr) : nullptr;
  // If the URI does not convert to a file name, the raw URI is reported instead.
  std::string path = file ? file : (dest ? dest : "");
  g_free(file);
  WebKitWebView* view = webkit_download_get_web_view(download);
  const Hooks* hooks = view ? HooksOf(view) : nullptr;
  if (hooks && hooks->saved) hooks->saved(path);
  // For "/home/u/a.pdf" the last slash is at 7, so the name starts at 8: "a.pdf". Without a slash,
  // npos + 1 wraps to 0 and the whole text is the name.
  std::string name = path.substr(path.find_last_of('/') + 1);
  TellPage(view, name, path, "");
}

// Runs before the destination is asked for, so all three handlers are in place in time.
void OnDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(OnDecideDestination), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(OnDownloadFailed), nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(OnDownloadFinished), nullptr);
}

// window.open: no web view is ever made for it.
GtkWidget* OnCreate(WebKitWebView* view, WebKitNavigationAction* action, gpointer) {
  std::string url = RequestURI(action);
  Carry(view, ForNewWindow(url), url);
  return nullptr;
}

// TRUE stops the key press here, so the page does not see a reload key.
gboolean OnKeyPress(GtkWidget* widget, GdkEventKey* event, gpointer) {
  if (!IsReloadKey(event->keyval, event->state)) return FALSE;
  webkit_web_view_reload(WEBKIT_WEB_VIEW(widget));
  return TRUE;
}

}  // namespace

void ConfigureContext() {
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // Connecting twice would attach the handlers twice to each download and report its end twice.
  g_signal_connect(context, "download-started", G_CALLBACK(OnDownloadStarted), nullptr);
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
  // "related-view" can only be set at construction, hence g_object_new. A null or not yet
  // committed `open` gives an unrelated view.
  GtkWidget* view = open && g_object_get_data(G_OBJECT(open), kCommittedKey)
                        ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", open,
                                                  "settings", settings, nullptr))
                        : webkit_web_view_new_with_settings(settings);
  // Each new view records its own first commit, so it can later serve as `open`.
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e) {
                     if (e == WEBKIT_LOAD_COMMITTED) {
                       g_object_set_data(G_OBJECT(v), kCommittedKey, GINT_TO_POINTER(1));
                     }
                   }),
                   nullptr);
  return view;
}

bool IsReloadKey(guint keyval, guint state) {
  // Shift and the lock keys are masked out. Ctrl+Shift+R arrives as GDK_KEY_R with only Control
  // left and reloads; Ctrl+F5 leaves Control, not 0, and does not.
  guint mods = state & (GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK | GDK_META_MASK);
  if (keyval == GDK_KEY_F5) return mods == 0;
  return (keyval == GDK_KEY_r || keyval == GDK_KEY_R) && mods == GDK_CONTROL_MASK;
}

void SetHome(WebKitWebView* view, const std::string& url) {
  // Stores a copy; a later call frees the earlier one.
  g_object_set_data_full(G_OBJECT(view), kHomeKey, g_strdup(url.c_str()), g_free);
}

// Returns "" until SetHome ran, and OnDecidePolicy passes that on, so SetHome belongs before the
// first load.
std::string Home(WebKitWebView* view) {
  auto* home = static_cast<const char*>(g_object_get_data(G_OBJECT(view), kHomeKey));
  return home ? home : "";
}

// Call it once per view: a second call would replace the hooks but connect the handlers again.
void Install(WebKitWebView* view, Hooks hooks) {
  // The view frees the hooks with itself, so pointers from HooksOf are borrowed and must not
  // outlive it.
  g_object_set_data_full(G_OBJECT(view), kHooksKey, new Hooks(std::move(hooks)),
                         [](gpointer p) { delete static_cast<Hooks*>(p); });
  // Related views may share one content manager: the script goes in once.
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  if (content && !g_object_get_data(G_OBJECT(content), kLinkScriptKey)) {
    // Injected at document start, the listener is registered before the page's own scripts run.
    // The two nulls set no address limits.
    WebKitUserScript* script = webkit_user_script_new_for_world(
        kScriptLinks, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, "qd-links", nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    // The manager keeps its own reference.
    webkit_user_script_unref(script);
    g_object_set_data(G_OBJECT(content), kLinkScriptKey, GINT_TO_POINTER(1));
  }
  g_signal_connect(view, "decide-policy", G_CALLBACK(OnDecidePolicy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(OnCreate), nullptr);
  g_signal_connect(view, "key-press-event", G_CALLBACK(OnKeyPress), nullptr);
}

}  // namespace webkitview
