// Handlers of route families that this build does not serve yet: each
// answers 501 with a JSON error naming its route.
#include "internal/quendaldesktop/app.h"

namespace quendaldesktop {

// clang-format off
void App::handleChat(W& w, R&) { notBuilt(w, "POST /api/chat"); }
void App::handleChatStream(W& w, R&) { notBuilt(w, "POST /api/chat/stream"); }
void App::handleEditorComplete(W& w, R&) { notBuilt(w, "POST /api/editor/complete"); }
// clang-format on

}  // namespace quendaldesktop
