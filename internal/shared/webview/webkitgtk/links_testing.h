// Test helpers for the window kinds' link handling: a site whose page takes
// the next step on every click, and a stand-in xdg-open that records the
// addresses handed to the browser.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/shared/core/environ.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/httpserver/request.h"
#include "internal/shared/httptest/httptest.h"
#include "internal/shared/testutil/testutil.h"

namespace linktest {

// A site whose page counts its loads, asks for /ready once its script has
// run (so a test can wait until the page takes clicks and keys) and, on each
// click, does the next step (the addresses avoid the ports web engines never
// load):
// a popup, a link with a target, a navigation to another origin (all three
// for the system browser), then a navigation within its own origin.
class LinkSite {
 public:
  LinkSite()
      : server_([this](httpserver::ResponseWriter& w, httpserver::Request& r) {
          {
            std::lock_guard l(mu_);
            ++hits_[r.path()];
          }
          w.Header().Set("Content-Type", "text/html; charset=utf-8");
          if (r.path() == "/") {
            (void)w.Write(
                "<html><head><title>links</title></head>"
                "<body style='margin:0'><div id=all style='width:100vw;height:100vh'></div>"
                "<a id=blank target=_blank href='http://127.0.0.1:3000/anchor'>x</a><script>"
                "let n = 0; const steps = ["
                "() => window.open('https://example.com/popup', '_blank', 'noopener'),"
                "() => document.getElementById('blank').click(),"
                "() => { location.href = 'http://127.0.0.2:9000/elsewhere'; },"
                "() => { location.href = '/second'; }];"
                "document.getElementById('all').onclick = () => steps[n++]();"
                "fetch('/ready');"
                "</script></body></html>");
          } else {
            (void)w.Write("<title>second</title>two");
          }
        }) {}
  std::string url() const { return server_.url(); }
  int Hits(const std::string& path) {
    std::lock_guard l(mu_);
    return hits_[path];
  }

 private:
  std::mutex mu_;
  std::map<std::string, int> hits_;
  httptest::Server server_;
};

// A stand-in xdg-open first on PATH that records every address it gets.
class FakeOpener {
 public:
  FakeOpener() : path_("PATH", dir_.path() + "/bin:" + core::Getenv("PATH")) {
    testutil::WriteScript(dir_.Sub("bin/xdg-open"), "echo \"$1\" >> " + dir_.Sub("opened") + "\n");
  }
  std::vector<std::string> Opened() const {
    std::string text(core::TrimSpace(testutil::ReadFileOrEmpty(dir_.Sub("opened"))));
    if (text.empty()) return {};
    return core::Split(text, "\n");
  }

 private:
  testutil::TempDir dir_;
  testutil::ScopedEnv path_;
};

// A page whose top half is a javascript: link and whose bottom half, when
// clicked, reports to /after whether the link's script ran ("ran"), whether
// the page saw the link's click ("seen") and whether that click was
// cancelled ("prevented"). The link's click itself requests /seen; the page
// requests /ready once it runs.
inline constexpr const char* kScriptLinkPage =
    "<html><head><title>script links</title></head><body style='margin:0'>"
    "<a id=js href='javascript:window.ran = 1' "
    "style='display:block;height:50vh;background:#ccc'>run</a>"
    "<div id=after style='height:50vh'></div><script>"
    "window.ran = 0;"
    "document.getElementById('js').addEventListener('click', (e) => {"
    "  window.seen = 1; window.prevented = e.defaultPrevented; fetch('/seen'); });"
    "document.getElementById('after').onclick = () => fetch('/after?' + new URLSearchParams("
    "  {ran: window.ran, seen: window.seen, prevented: window.prevented}));"
    "fetch('/ready');"
    "</script></body></html>";

// What the page's first three clicks hand to the browser, in order.
inline const std::vector<std::string> kOpenedByClicks = {
    "https://example.com/popup", "http://127.0.0.1:3000/anchor", "http://127.0.0.2:9000/elsewhere"};

}  // namespace linktest
