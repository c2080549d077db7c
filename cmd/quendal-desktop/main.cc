#include <string>
#include <vector>

#include "internal/quendaldesktop/run.h"
#ifdef QD_HAVE_WEBKITGTK
#include "internal/shared/webview/webkitgtk/webkitgtk.h"
#endif

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
#ifdef QD_HAVE_WEBKITGTK
  webview::Backend backend = webkitgtk::Backend();
  return quendaldesktop::Run(std::move(args), &backend);
#else
  return quendaldesktop::Run(std::move(args));
#endif
}
