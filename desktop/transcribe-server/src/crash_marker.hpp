// A fatal signal leaves "crash.txt" in TMPDIR for the desktop program to find,
// then ends the process with the same signal so its wait status stays true
// (the desktop program reads SIGILL as "CPU build too high").
#pragma once

namespace nembrosa::server {

void install_crash_marker();
// The model path the marker names; copied into static storage.
void set_crash_model_path(const char* path);
void set_crash_cpu_build(const char* build);

}  // namespace nembrosa::server
