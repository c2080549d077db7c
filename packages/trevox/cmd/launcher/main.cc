/*
 * Passes the arguments after the program name to launcher::run and exits with its result.
 */
#include <iostream>
#include <string>
#include <vector>

#include "packages/trevox/cmd/launcher/launcher.h"

int main(int argc, char** argv) {
  return launcher::run(std::vector<std::string>(argv + 1, argv + argc), std::cerr);
}
