// The whole program from its command line: the shipped executable's main and
// the test build's both end here.
#pragma once

namespace nembrosa {

// Returns the process's exit code.
int run_program(int argc, char** argv);

}  // namespace nembrosa
