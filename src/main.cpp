#include <cstdio>
#include <cstdlib>

#include "cli/dispatch.h"

int main(int argc, char** argv) {
  int status = tunlark::cli::Main(tunlark::platform::RealHost(), argc, argv);
  // The panel's connection threads and statistics task are detached and may
  // still run: end the process without tearing down what they use.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
