/*
 * Locates a shared object on disk, loads it with dlopen and asks its entry function to fill in a
 * Backend. LoadModule takes candidate paths of the kind ModuleCandidates derives, lets FindModule
 * choose one, and keeps the handle in a mutex-guarded static map for later calls. A failure at any
 * of these steps comes back as an error result.
 */
#include "internal/shared/webview/module.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <map>
#include <mutex>

#include "internal/shared/core/environ.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"

namespace webview {

std::vector<std::string> ModuleCandidates(const std::string& executable) {
  if (executable.empty()) return {};
  std::string dir = core::DirName(executable);
  // An executable at /opt/q/bin/app gives /opt/q/bin first and /opt/q/lib/quendal-desktop second.
  return {
      core::JoinPath(dir, kModuleFile),
      core::CleanPath(core::JoinPath(dir, std::string("../lib/quendal-desktop/") + kModuleFile))};
}

core::Result<std::string> FindModule(const std::vector<std::string>& candidates) {
  for (const auto& c : candidates) {
    struct stat st;
    // stat follows symbolic links, so a link to a regular file counts, while a directory of that
    // name is passed over.
    if (::stat(c.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return c;
  }
  std::vector<std::string> dirs;
  for (const auto& c : candidates) dirs.push_back(core::DirName(c));
  return core::Failf(
      "window module {} not found in {} (it is built with the program where WebKitGTK 4.1 "
      "is installed: ninja -C build quendal-desktop-webview)",
      kModuleFile, dirs.empty() ? std::string("(no folder)") : core::Join(dirs, ", "));
}

core::Result<Backend> LoadModule(const std::vector<std::string>& candidates) {
  std::string path = TRY(FindModule(candidates));
  // A loaded toolkit is never unloaded; one handle per path.
  static std::mutex mu;
  static std::map<std::string, void*> loaded;
  std::lock_guard l(mu);
  void*& handle = loaded[path];
  if (!handle) {
    handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = ::dlerror();
      // The lookup above already inserted a null entry; erasing it keeps only loaded handles in
      // the map.
      loaded.erase(path);
      return core::Failf("load window module: {}", why ? why : path);
    }
  }
  auto entry = reinterpret_cast<ModuleEntry>(::dlsym(handle, kModuleEntry));
  if (!entry) return core::Failf("window module {} has no entry {}", path, kModuleEntry);
  Backend backend;
  if (!entry(kModuleInterface, &backend)) {
    return core::Failf("window module {} was built for another version of the program", path);
  }
  return backend;
}

bool HasDisplay() {
  return !core::Getenv("DISPLAY").empty() || !core::Getenv("WAYLAND_DISPLAY").empty();
}

}  // namespace webview
