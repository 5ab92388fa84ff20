// The transcription-server commands of the interface, and the program's side
// of the server feature (where the binary is, the settings, the events).
#pragma once

#include "server/model.hpp"
#include "shell/app.hpp"

namespace nembrosa {

// The server feature's view of this program.
server::ServerHost server_host(const shell::App& app);
// "server.cpuVariant" from the store; anything unreadable is auto.
server::CpuVariant read_cpu_variant_setting(const shell::App& app);
// The exit handler's part: stops the held server, without waiting on a busy lock.
void stop_server_at_exit(const shell::App& app);

namespace cmd {

void load_model(shell::Invoke invoke);
void get_model_metadata(shell::Invoke invoke);
void get_gpu_devices(shell::Invoke invoke);
void start_api_server(shell::Invoke invoke);
void get_api_base_url(shell::Invoke invoke);
void stop_api_server(shell::Invoke invoke);

}  // namespace cmd

}  // namespace nembrosa
