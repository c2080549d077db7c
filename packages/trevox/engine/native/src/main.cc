// trevox-host: shows web content in native GTK windows, one WebKitGTK web
// view per window, configured only through TREVOX_ environment variables,
// and obeys one-line commands on its control socket.
#include <fmt/core.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "internal/shared/core/environ.h"
#include "internal/shared/webview/webkitview/webkitview.h"
#include "packages/trevox/engine/native/src/host_config.h"
#include "packages/trevox/engine/native/src/trevox_app.h"

namespace {

gboolean OnQuitSignal(gpointer app) {
  static_cast<trevoxhost::TrevoxApp*>(app)->TryToTerminateApplication();
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace trevoxhost;
  if (AsksForHelp(argc, argv)) {
    std::fputs(HostUsage().c_str(), stdout);
    return 0;
  }
  ColdStartMarkProcessBegin();
  // Started by a launcher: the host ends with it (the launcher's death is a
  // quit request), also when the launcher was killed outright.
  if (std::string parent = core::Getenv("TREVOX_PARENT_PID"); !parent.empty()) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != std::atoi(parent.c_str())) {
      std::fputs("trevox: the launcher has already ended\n", stderr);
      return 1;
    }
  }
  TrevoxConfig config = LoadConfigFromEnv();
  LogEngineInfo(config, fmt::format("{}.{}.{}", webkit_get_major_version(),
                                    webkit_get_minor_version(), webkit_get_micro_version()));

  if (config.debug) {
    // WebKitGTK's inspector server, read when the first web view is made:
    // open http://127.0.0.1:9222 in a browser to inspect the pages.
    if (core::Getenv("WEBKIT_INSPECTOR_HTTP_SERVER").empty()) {
      core::Setenv("WEBKIT_INSPECTOR_HTTP_SERVER", "127.0.0.1:9222");
    }
    std::fputs("trevox debug: remote debugging on http://127.0.0.1:9222\n", stderr);
  }

  if (!gtk_init_check(&argc, &argv)) {
    std::fputs("trevox: cannot open a display (is DISPLAY or WAYLAND_DISPLAY set?)\n", stderr);
    return 1;
  }
  // The last line is the launcher's reason.
  webkitview::SayWhyTheDisplayEnded(
      [](const std::string& why) { std::fprintf(stderr, "trevox: %s\n", why.c_str()); });

  TrevoxApp app(config);
  g_unix_signal_add(SIGTERM, OnQuitSignal, &app);
  g_unix_signal_add(SIGINT, OnQuitSignal, &app);
  g_unix_signal_add(SIGHUP, OnQuitSignal, &app);
  if (auto st = app.OnContextInitialized(); !st) {
    std::fprintf(stderr, "trevox: %s\n", st.error().message().c_str());
    return 1;
  }
  if (app.handler()->browserCount() == 0) {
    std::fputs("trevox: the primary window could not be made\n", stderr);
    return 1;
  }
  gtk_main();
  return 0;
}
