// The program's entry point.
#include <cstdio>

#include "core/log.h"
#include "core/threadblock.h"

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  setThreadName("main");
  std::printf("vantoro %s\n", VANTORO_VERSION);
  return 0;
}
