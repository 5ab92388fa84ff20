// The program with the test-only commands and hooks of the end-to-end suites.
#include "app/program.hpp"
#include "test_commands.hpp"

int main(int argc, char** argv) {
  nembrosa::install_test_build_hooks();
  nembrosa::register_test_commands();
  return nembrosa::run_program(argc, argv);
}
