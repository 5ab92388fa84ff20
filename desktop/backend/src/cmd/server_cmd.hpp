// The transcription-server commands of the interface, and the program's side
// of the server feature (where the binary is, the settings, the events).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json_record.hpp"
#include "server/model.hpp"
#include "shell/app.hpp"

namespace nembrosa {

// The server feature's view of this program.
server::ServerHost server_host(const shell::App& app);
// "server.cpuVariant" from the store; anything unreadable is auto.
server::CpuVariant read_cpu_variant_setting(const shell::App& app);
// "model.unloadTimeoutMinutes" from the store; anything but whole minutes is the default.
std::uint32_t read_unload_timeout_setting(const shell::App& app);
// The exit handler's part: stops the held server, without waiting on a busy lock.
void stop_server_at_exit(const shell::App& app);

namespace cmd {

struct LoadModelArgs {
  std::string model_path;
  std::optional<std::int32_t> gpu_device;
  std::uint32_t unload_timeout_minutes = 0;
  bool no_gpu = false;
  static constexpr RecordFields fields{"LoadModelArgs",
      field("modelPath", &LoadModelArgs::model_path), field("gpuDevice", &LoadModelArgs::gpu_device),
      field("unloadTimeoutMinutes", &LoadModelArgs::unload_timeout_minutes), field("noGpu", &LoadModelArgs::no_gpu)};
};
struct ModelPathArgs {
  std::string model_path;
  static constexpr RecordFields fields{"ModelPathArgs", field("modelPath", &ModelPathArgs::model_path)};
};
struct StartApiServerArgs {
  std::uint32_t unload_timeout_minutes = 0;
  static constexpr RecordFields fields{"StartApiServerArgs",
      field("unloadTimeoutMinutes", &StartApiServerArgs::unload_timeout_minutes)};
};


void load_model(shell::Invoke invoke, LoadModelArgs args);
void get_model_metadata(shell::Invoke invoke, ModelPathArgs args);
void get_gpu_devices(shell::Invoke invoke);
void start_api_server(shell::Invoke invoke, StartApiServerArgs args);
void get_api_base_url(shell::Invoke invoke);
void stop_api_server(shell::Invoke invoke);

}  // namespace cmd

}  // namespace nembrosa
