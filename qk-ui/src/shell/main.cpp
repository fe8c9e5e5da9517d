// The desktop program `quelmark`.
#include "shell/program.h"

int main(int argc, char** argv) { return qk_ui::shell::run_program(argc, argv); }
