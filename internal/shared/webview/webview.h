// The window abstraction of quendal-desktop: one native window holding a web
// view, with its own event loop and a way to run work on its UI thread. The
// native implementation lives in a library of its own (webkitgtk/) that only
// the program links; everything else sees this interface.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/shared/core/error.h"

namespace webview {

enum Hint {
  HintNone = 0,   // no constraint
  HintFixed = 1,  // fixed size
};

class WebView {
 public:
  virtual ~WebView() = default;
  // Releases the native window and its view.
  virtual void Destroy() = 0;
  // Queues fn to run on the view's UI thread; callable from any task.
  virtual void Dispatch(std::function<void()> fn) = 0;
  virtual void Navigate(const std::string& url) = 0;
  // Runs the window's event loop; returns when the window has closed or
  // Terminate was called.
  virtual void Run() = 0;
  virtual void SetSize(int width, int height, Hint hint) = 0;
  virtual void SetTitle(const std::string& title) = 0;
  // Makes Run return; callable from any task.
  virtual void Terminate() = 0;
};

// Implemented by native windows that show a subtitle beside the title.
class Subtitled {
 public:
  virtual ~Subtitled() = default;
  virtual void SetTitleAndSubtitle(const std::string& title, const std::string& subtitle) = 0;
};

// How a window is made: developer tools, the restore slot that names it,
// and what to call (on the UI thread) once the user has closed it.
struct Options {
  bool debug = false;
  std::string slot;
  std::function<void()> on_closed;
};

// Makes a view; called on the UI thread.
using Factory = std::function<core::Result<std::shared_ptr<WebView>>(const Options&)>;

// A native web view implementation: `init` prepares the toolkit on the
// thread that will run the windows (it fails without a display).
struct Backend {
  std::function<core::Status()> init;
  Factory create;
};

// The empty view: every operation does nothing and Run returns at once.
std::shared_ptr<WebView> NewStub();

// "title — subtitle", or the title alone without a subtitle.
std::string JoinTitle(const std::string& title, const std::string& subtitle);

// Gives the window its title and subtitle on its UI thread (never from the
// calling task). A view without subtitles gets the joined line. No view:
// nothing.
void SetWindowTitleSafe(const std::shared_ptr<WebView>& view, const std::string& title,
                        const std::string& subtitle);

}  // namespace webview
