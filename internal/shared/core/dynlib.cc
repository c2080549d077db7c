#include "internal/shared/core/dynlib.h"

#include <dlfcn.h>

#include <map>
#include <mutex>

namespace core {

Result<void*> OpenLibrary(const std::string& file) {
  // Never closed: what a library set up (types, threads, handlers) may
  // outlive every use of it.
  static std::mutex mu;
  static std::map<std::string, void*> opened;
  std::lock_guard l(mu);
  if (auto it = opened.find(file); it != opened.end()) return it->second;
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return Failf("load {}: {}", file, why ? why : "unknown error");
  }
  opened.emplace(file, handle);
  return handle;
}

void* LibrarySymbol(void* library, const char* name) { return ::dlsym(library, name); }

}  // namespace core
