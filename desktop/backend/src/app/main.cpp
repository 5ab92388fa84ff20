/*
 * Installs no test hooks, so run_program sees their defaults.
 */
#include "app/program.hpp"

int main(int argc, char** argv) { return nembrosa::run_program(argc, argv); }
