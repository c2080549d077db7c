// The recorder interface is header-only; this unit checks that the header
// stands on its own.
#include "internal/quendaldesktop/changes/recorder.h"
