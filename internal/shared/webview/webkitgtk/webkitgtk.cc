/*
 * Shows web pages in GTK windows through WebKitGTK and offers this as a webview::Backend. Init has
 * to succeed before New is called, because it initialises GTK, which the widgets depend on. New
 * builds a View, whose constructor creates the window, its header bar and the web view inside it.
 * Navigate loads a page, and Run blocks in a GLib main loop until Terminate or the window's
 * destruction quits it. Work meant for the UI thread travels there as idle callbacks.
 */
#include "internal/shared/webview/webkitgtk/webkitgtk.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>

#include "internal/shared/core/log.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/webview/module.h"
#include "internal/shared/webview/webkitview/webkitview.h"

namespace webkitgtk {
namespace {

// GTK expects its strings in UTF-8, so titles pass through here first.
std::string Utf8(const std::string& s) { return core::ToValidUTF8(s); }

// The windows of the process share one web process and one network
// process: every new view is related to a view that is still open.
std::vector<WebKitWebView*> g_views;

// The oldest open view is handed to NewView as the related one, or null when none is open. g_views
// has no lock, so this belongs on the UI thread.
GtkWidget* NewWebView(const webview::Options& o) {
  WebKitSettings* settings = webkitview::NewSettings(o.debug);
  GtkWidget* web = webkitview::NewView(settings, g_views.empty() ? nullptr : g_views.front());
  g_object_unref(settings);
  WebKitWebView* view = WEBKIT_WEB_VIEW(web);
  g_views.push_back(view);
  // Without this removal, g_views.front() could hand a destroyed widget to the next view.
  g_signal_connect(web, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer) {
                     std::erase(g_views, WEBKIT_WEB_VIEW(w));
                   }),
                   nullptr);
  webkitview::Install(
      view,
      {.refused =
           [](const std::string& url) { core::Logf("web view: blocked navigation to {}", url); },
       .open_failed =
           [](const std::string& url, const core::Error& e) {
             core::Logf("web view: open {} in the browser: {}", url, e.message());
           },
       .saved = [](const std::string& path) { core::Logf("web view: saved download to {}", path); },
       .download_failed =
           [](const std::string& url, const std::string& error) {
             core::Logf("web view: download of {} failed: {}", url, error);
           }});
  return web;
}

class View : public webview::WebView,
             public webview::Subtitled,
             public std::enable_shared_from_this<View> {
 public:
  explicit View(const webview::Options& o) : on_closed_(o.on_closed) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // This reference keeps window_ a valid pointer after GTK destroys the window, until the
    // destructor's idle callback releases it.
    g_object_ref_sink(window_);
    header_ = gtk_header_bar_new();
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(header_), TRUE);
    gtk_window_set_titlebar(GTK_WINDOW(window_), header_);
    gtk_window_set_default_size(GTK_WINDOW(window_), kDefaultWidth, kDefaultHeight);
    if (!o.slot.empty()) gtk_window_set_role(GTK_WINDOW(window_), o.slot.c_str());
    web_ = NewWebView(o);
    gtk_container_add(GTK_CONTAINER(window_), web_);
    g_signal_connect(window_, "destroy", G_CALLBACK(OnDestroy), this);
    gtk_widget_show_all(window_);
  }

  // The last reference may go on any task: the window itself is destroyed on
  // the UI thread.
  ~View() override {
    if (!window_) return;
    // OnDestroy holds a raw View pointer, so it is disconnected before the View goes; the later
    // destroy then neither touches freed memory nor calls on_closed_.
    g_signal_handlers_disconnect_by_data(window_, this);
    g_idle_add(
        [](gpointer w) -> gboolean {
          gtk_widget_destroy(GTK_WIDGET(w));
          g_object_unref(w);
          return G_SOURCE_REMOVE;
        },
        window_);
  }

  void Destroy() override {
    // The destroy signal runs OnDestroy synchronously, so on_closed_ has been called by the time
    // this returns.
    if (window_ && !destroyed_) gtk_widget_destroy(window_);
  }

  void Dispatch(std::function<void()> fn) override {
    auto* task = new std::function<void()>(std::move(fn));
    // GLib calls the last argument when it removes the source, which frees the heap copy after its
    // single run.
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        task, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }

  // The first address loaded is the window's application: navigations
  // within its origin stay, others go to the browser.
  void Navigate(const std::string& url) override {
    if (destroyed_) return;
    if (webkitview::Home(WEBKIT_WEB_VIEW(web_)).empty()) {
      webkitview::SetHome(WEBKIT_WEB_VIEW(web_), url);
    }
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(web_), url.c_str());
  }

  void Run() override {
    if (destroyed_ || terminated_) return;
    loop_ = g_main_loop_new(nullptr, FALSE);
    // Terminate may have set the flag since the check above. If it does so later still, its queued
    // callback runs inside this loop and quits it.
    if (!terminated_) g_main_loop_run(loop_);
    g_main_loop_unref(loop_);
    loop_ = nullptr;
  }

  void SetSize(int width, int height, webview::Hint hint) override {
    if (destroyed_) return;
    // Only HintFixed is told apart; other hints leave the window resizable, and the size is
    // applied either way.
    gtk_window_set_resizable(GTK_WINDOW(window_), hint != webview::HintFixed);
    gtk_window_resize(GTK_WINDOW(window_), width, height);
  }

  void SetTitle(const std::string& title) override { SetTitleAndSubtitle(title, ""); }

  void SetTitleAndSubtitle(const std::string& title, const std::string& subtitle) override {
    if (destroyed_) return;
    std::string t = Utf8(title), s = Utf8(subtitle);
    gtk_window_set_title(GTK_WINDOW(window_), t.c_str());
    gtk_header_bar_set_title(GTK_HEADER_BAR(header_), t.c_str());
    gtk_header_bar_set_subtitle(GTK_HEADER_BAR(header_), s.empty() ? nullptr : s.c_str());
  }

  void Terminate() override {
    terminated_ = true;
    // Quit on the UI thread; the loop may not be running yet.
    std::weak_ptr<View> weak = weak_from_this();
    // The weak pointer lets the callback do nothing when the View is gone before it runs.
    Dispatch([weak] {
      if (auto self = weak.lock()) self->QuitLoop();
    });
  }

 private:
  // destroyed_ is set before on_closed_ runs, so a Navigate or SetSize made from that callback
  // returns early.
  static void OnDestroy(GtkWidget*, gpointer p) {
    auto* self = static_cast<View*>(p);
    self->destroyed_ = true;
    self->QuitLoop();
    if (self->on_closed_) self->on_closed_();
  }

  void QuitLoop() {
    if (loop_ && g_main_loop_is_running(loop_)) g_main_loop_quit(loop_);
  }

  std::function<void()> on_closed_;
  GtkWidget* window_ = nullptr;
  GtkWidget* header_ = nullptr;
  GtkWidget* web_ = nullptr;
  GMainLoop* loop_ = nullptr;
  bool destroyed_ = false;
  // Atomic, since Terminate may set it on another thread while Run reads it.
  std::atomic<bool> terminated_{false};
};

}  // namespace

core::Status Init() {
  if (!webview::HasDisplay()) return core::Fail(webview::kNoDisplay);
  if (!gtk_init_check(nullptr, nullptr)) return core::Fail("GTK cannot open the display");
  // The server goes with its window: the log says why.
  webkitview::SayWhyTheDisplayEnded(
      [](const std::string& why) { core::Logf("web view: {}", why); });
  webkitview::ConfigureContext();
  return {};
}

// The View must be owned by a shared_ptr: otherwise weak_from_this in Terminate would give an
// empty pointer and the loop would not be quit.
core::Result<std::shared_ptr<webview::WebView>> New(const webview::Options& options) {
  std::shared_ptr<View> v = std::make_shared<View>(options);
  return std::shared_ptr<webview::WebView>(v);
}

webview::Backend Backend() { return webview::Backend{Init, New}; }

}  // namespace webkitgtk
