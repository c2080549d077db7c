// The git that programs started for a folder not trusted find first on
// PATH: it carries out the guard's kept decision for the call, or starts
// the full guard.
#include "internal/quendaldesktop/gitstore/guardcall.h"

int main(int argc, char** argv) { return gitstore::GuardLauncherMain(argc, argv); }
