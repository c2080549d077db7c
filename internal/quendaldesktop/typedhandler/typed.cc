// The adapter is templates only; this unit checks that its header stands
// alone.
#include "internal/quendaldesktop/typedhandler/typed.h"
