// The program's entry point: everything happens in the library's start-up.
#include "app/startup.h"

int main(int argc, char** argv) { return vantoroMain(argc, argv); }
