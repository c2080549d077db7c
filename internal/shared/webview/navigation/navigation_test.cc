#include "internal/shared/webview/navigation/navigation.h"

#include <gtest/gtest.h>

namespace navigation {
namespace {

TEST(Navigation, WhereNavigationsGo) {
  const std::string home = "http://127.0.0.1:8090/";
  struct Case {
    std::string target;
    Action navigation;  // in the window
    Action popup;       // as a new-window request
  } cases[] = {
      // The application's own origin stays, whatever the path.
      {"http://127.0.0.1:8090/", Action::kStay, Action::kOpenInBrowser},
      {"http://127.0.0.1:8090/settings?x=1#y", Action::kStay, Action::kOpenInBrowser},
      {"HTTP://127.0.0.1:8090/a", Action::kStay, Action::kOpenInBrowser},
      // Any other origin goes to the browser: another port, host, scheme.
      {"http://127.0.0.1:3000/", Action::kOpenInBrowser, Action::kOpenInBrowser},
      {"http://localhost:8090/", Action::kOpenInBrowser, Action::kOpenInBrowser},
      {"https://127.0.0.1:8090/", Action::kOpenInBrowser, Action::kOpenInBrowser},
      {"http://[::1]:9000/", Action::kOpenInBrowser, Action::kOpenInBrowser},
      {"https://auth.example.com/desk/auth?type=signin", Action::kOpenInBrowser,
       Action::kOpenInBrowser},
      // The application's own blob: and data: addresses are saved as files
      // (a page's "save file" link); a popup never is.
      {"blob:http://127.0.0.1:8090/6f1c0d2e-8b1a-4d0c-9a55-0e8b7f3c2a11", Action::kDownload,
       Action::kRefuse},
      {"BLOB:http://127.0.0.1:8090/x", Action::kDownload, Action::kRefuse},
      {"data:application/jsonl;base64,e30K", Action::kDownload, Action::kRefuse},
      {"Data:text/plain,hi", Action::kDownload, Action::kRefuse},
      {"blob:http://127.0.0.1:3000/x", Action::kRefuse, Action::kRefuse},
      {"blob:null/x", Action::kRefuse, Action::kRefuse},
      {"blob:", Action::kRefuse, Action::kRefuse},
      // Everything else is refused.
      {"file:///etc/passwd", Action::kRefuse, Action::kRefuse},
      {"about:blank", Action::kRefuse, Action::kRefuse},
      {"ws://127.0.0.1:8090/api/terminal/ws", Action::kRefuse, Action::kRefuse},
      {"javascript:alert(1)", Action::kRefuse, Action::kRefuse},
      {"mailto:a@b.c", Action::kRefuse, Action::kRefuse},
      {"", Action::kRefuse, Action::kRefuse},
      {"http://", Action::kRefuse, Action::kRefuse},
      {"https://host/a b", Action::kRefuse, Action::kRefuse},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ForNavigation(home, c.target), c.navigation) << c.target;
    EXPECT_EQ(ForNewWindow(c.target), c.popup) << c.target;
  }
  // A window without a home keeps nothing: web addresses go to the browser.
  EXPECT_EQ(ForNavigation("", "http://127.0.0.1:8090/"), Action::kOpenInBrowser);
  EXPECT_EQ(ForNavigation("", "about:blank"), Action::kRefuse);
  EXPECT_EQ(ForNavigation("", "data:text/plain,x"), Action::kRefuse);
}

TEST(Navigation, SameOrigin) {
  struct Case {
    std::string a, b;
    bool same;
  } cases[] = {
      {"http://example.com/", "http://EXAMPLE.com:80/x", true},
      {"https://example.com", "https://example.com:443/", true},
      {"http://example.com", "https://example.com", false},
      {"http://example.com:8080", "http://example.com", false},
      {"http://[::1]:1/", "http://[::1]:1/x", true},
      {"file:///a", "file:///a", false},
      {"", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SameOrigin(c.a, c.b), c.same) << c.a << " " << c.b;
}

}  // namespace
}  // namespace navigation
