#include "internal/quendaldesktop/preview_block.h"

namespace quendaldesktop {

// Stand-in until the file browser's block list is linked in: nothing is
// refused here yet.
std::string previewBlockedReason(std::string_view) { return ""; }

}  // namespace quendaldesktop
