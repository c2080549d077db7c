// Shared libraries that a feature loads at run time, the first time it is
// used, so that a process which never uses it maps none of their code (nor
// the libraries behind them) and runs none of their start-up. Only their
// headers' types and constants are used at build time.
#pragma once

#include <string>

#include "internal/shared/core/error.h"

namespace core {

// Opens `file` (a soname such as "libcurl.so.4", or a path) once per process
// and keeps it open; a failed open is tried again by the next call.
Result<void*> OpenLibrary(const std::string& file);

// The address of `name` in a library from OpenLibrary, or null.
void* LibrarySymbol(void* library, const char* name);

// Points `fn` at the function `name` of `library`, or fails naming it.
template <typename Fn>
Status ResolveFunction(void* library, const char* name, Fn& fn) {
  fn = reinterpret_cast<Fn>(LibrarySymbol(library, name));
  if (!fn) return Failf("no function {}", name);
  return {};
}

}  // namespace core
