#include "cli/dispatch.h"

int main(int argc, char** argv) {
  return tunlark::cli::Main(tunlark::platform::RealHost(), argc, argv);
}
