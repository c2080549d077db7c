/*
 * Keeps the program's single engine factory and makes runtimes with it. New checks the
 * configuration first, so a bad one is reported even when no engine is registered.
 */
#include "packages/trevox/runtime.h"

#include <cstdio>
#include <cstdlib>

namespace trevox {
namespace {

// Filled once while the program starts, read afterwards.
EngineFactory& engineFactory() {
  // Built on first use, so an engine that registers from another file's static initialiser finds
  // it ready.
  static EngineFactory factory;
  return factory;
}

}  // namespace

void RegisterEngine(EngineFactory factory) {
  if (engineFactory()) {
    std::fputs("trevox: RegisterEngine called twice\n", stderr);
    std::abort();
  }
  engineFactory() = std::move(factory);
}

core::Result<std::unique_ptr<Runtime>> New(const Config& config) {
  if (auto st = validate(config); !st) return std::unexpected(st.error());
  if (!engineFactory()) return core::Fail(kErrNoEngine);
  return engineFactory()(config);
}

}  // namespace trevox
