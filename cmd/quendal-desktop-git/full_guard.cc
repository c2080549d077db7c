// The full guard, started by the guard's git where no kept decision holds:
// it guards the run, keeps its decision, then starts the real git.
#include <string>
#include <vector>

#include "internal/quendaldesktop/gitstore/gitstore.h"

int main(int argc, char** argv) {
  return gitstore::GitGuardMain(std::vector<std::string>(argv, argv + argc));
}
