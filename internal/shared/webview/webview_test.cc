#include "internal/shared/webview/webview.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace webview {
namespace {

// Records calls and runs dispatched work only when asked, like a UI thread
// that has not come round yet.
class Recording : public WebView {
 public:
  void Destroy() override {}
  void Dispatch(std::function<void()> fn) override {
    dispatched_from = std::this_thread::get_id();
    queued.push_back(std::move(fn));
  }
  void Navigate(const std::string&) override {}
  void Run() override {}
  void SetSize(int, int, Hint) override {}
  void SetTitle(const std::string& t) override { calls.push_back("title:" + t); }
  void Terminate() override {}
  void RunQueued() {
    for (auto& fn : queued) fn();
    queued.clear();
  }
  std::vector<std::function<void()>> queued;
  std::vector<std::string> calls;
  std::thread::id dispatched_from;
};

class RecordingSubtitled : public Recording, public Subtitled {
 public:
  void SetTitleAndSubtitle(const std::string& t, const std::string& s) override {
    calls.push_back("pair:" + t + "|" + s);
  }
};

TEST(WebView, SetWindowTitleSafeGoesThroughDispatch) {
  auto plain = std::make_shared<Recording>();
  SetWindowTitleSafe(plain, "notes", "Zorvak Tidewell");
  EXPECT_TRUE(plain->calls.empty());  // nothing touched from the calling task
  plain->RunQueued();
  EXPECT_EQ(plain->calls, std::vector<std::string>{"title:notes \u2014 Zorvak Tidewell"});

  auto pair = std::make_shared<RecordingSubtitled>();
  SetWindowTitleSafe(pair, "Zorvak Tidewell", "");
  pair->RunQueued();
  EXPECT_EQ(pair->calls, std::vector<std::string>{"pair:Zorvak Tidewell|"});

  SetWindowTitleSafe(nullptr, "t", "s");  // no view: nothing

  EXPECT_EQ(JoinTitle("a", ""), "a");
  EXPECT_EQ(JoinTitle("a", "b"), "a \u2014 b");
}

TEST(WebView, StubDoesNothing) {
  auto v = NewStub();
  bool ran = false;
  v->Dispatch([&] { ran = true; });
  v->SetTitle("x");
  v->Navigate("http://127.0.0.1:1");
  v->SetSize(1, 1, HintFixed);
  v->Run();  // returns at once
  v->Terminate();
  v->Destroy();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace webview
