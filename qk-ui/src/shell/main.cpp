// The desktop program `quelmark`.
#include "shell/program.h"

int main(int argc, char** argv) { qk_ui::shell::end_process(qk_ui::shell::run_program(argc, argv)); }
