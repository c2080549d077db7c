/*
 * Passes the whole command line to Run, whose result is the exit code.
 */
#include <string>
#include <vector>

#include "internal/quendaldesktop/run.h"

int main(int argc, char** argv) {
  return quendaldesktop::Run(std::vector<std::string>(argv, argv + argc));
}
