// The desktop program: started by `vlmr-encoder` with no arguments.
#include "desktop/desktop_program.h"

int main(int argc, char** argv) { return vlmr::run_desktop_program(argc, argv); }
