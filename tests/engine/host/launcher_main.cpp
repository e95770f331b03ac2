// The launcher as a program, for tests that run it as users do.
#include <iostream>
#include <string>
#include <vector>

#include "logic/control/engine_launcher.h"
#include "platform/signals.h"

int main(int argc, char** argv) {
  mirn::ignoreSigpipe();
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  return mirn::control::runLauncher(arguments, std::cout, std::cerr);
}
