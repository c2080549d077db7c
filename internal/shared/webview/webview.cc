/*
 * Holds the toolkit-independent part of the window layer: a view that does nothing, and titling
 * that works on any view.
 */
#include "internal/shared/webview/webview.h"

namespace webview {
namespace {

class stubView : public WebView {
 public:
  void Destroy() override {}
  void Dispatch(std::function<void()>) override {}
  void Navigate(const std::string&) override {}
  void Run() override {}
  void SetSize(int, int, Hint) override {}
  void SetTitle(const std::string&) override {}
  void Terminate() override {}
};

}  // namespace

std::shared_ptr<WebView> NewStub() { return std::make_shared<stubView>(); }

std::string JoinTitle(const std::string& title, const std::string& subtitle) {
  if (subtitle.empty()) return title;
  return title + " \u2014 " + subtitle;
}

void SetWindowTitleSafe(const std::shared_ptr<WebView>& view, const std::string& title,
                        const std::string& subtitle) {
  if (!view) return;
  // Captured by value: the job may run after the caller has returned, and the shared pointer keeps
  // the view alive until then.
  view->Dispatch([view, title, subtitle] {
    // Subtitled is no base of WebView, so only a runtime cast can find it.
    if (auto* s = dynamic_cast<Subtitled*>(view.get())) {
      s->SetTitleAndSubtitle(title, subtitle);
    } else {
      view->SetTitle(JoinTitle(title, subtitle));
    }
  });
}

}  // namespace webview
