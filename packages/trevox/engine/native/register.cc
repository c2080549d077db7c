// Registers the native engine while the program starts. This file has no
// other symbol, so programs link the library whole (WHOLE_ARCHIVE).
#include "packages/trevox/engine/native/engine.h"

namespace nativeengine {
namespace {

const bool registered = [] {
  trevox::RegisterEngine(newNativeHost);
  return true;
}();

}  // namespace
}  // namespace nativeengine
