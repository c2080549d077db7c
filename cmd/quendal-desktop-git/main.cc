// The git that programs started for a folder not trusted find first on
// PATH: it guards the run, then starts the real git.
#include <string>
#include <vector>

#include "internal/quendaldesktop/gitstore/gitstore.h"

int main(int argc, char** argv) {
  return gitstore::GitGuardMain(std::vector<std::string>(argv, argv + argc));
}
