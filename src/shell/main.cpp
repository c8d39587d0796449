// The application binary: everything happens in velk::run.
#include "shell/run.h"

int main(int argc, char** argv) { return velk::run(argc, argv); }
