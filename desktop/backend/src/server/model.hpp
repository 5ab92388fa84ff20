// Making sure a live server holds the wanted model: spawning, loading with a
// bounded retry, and the two fallbacks (a lower CPU build after an illegal
// instruction, the CPU after a failed load with the GPU allowed). Also the
// device listing and the queries on the held server.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "api.hpp"
#include "process.hpp"

namespace nembrosa::server {

inline constexpr std::string_view kServerCmdTarget = "nembrosa_daverizezi::cmd::server_cmd";
inline constexpr std::string_view kGpuFallback = "gpu_fallback";
inline constexpr std::uint32_t kDefaultUnloadTimeoutMinutes = 5;
inline constexpr std::string_view kDiedDuringLoad =
    "nembrosa-transcribe-server process died during model loading";
extern const std::string_view kIllegalInstructionAdvice;

// What the server feature needs of the program around it; tests put in
// their own pieces (a fake binary, a recording of events, no sleeping).
struct ServerHost {
  std::function<Result<std::filesystem::path>()> find_binary;
  std::function<std::optional<std::filesystem::path>()> ffmpeg_path;
  std::function<CpuVariant()> read_cpu_variant;
  // The stored "model.unloadTimeoutMinutes": a server started before any load
  // gets it, so the first load (which asks for it) keeps that server.
  std::function<std::uint32_t()> read_unload_timeout = [] { return kDefaultUnloadTimeoutMinutes; };
  // Stores "server.cpuVariant" and saves at once.
  std::function<Status(CpuVariant)> save_cpu_variant;
  std::function<void(std::string_view name, std::optional<nlohmann::json> props)> track_event;
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
  std::function<std::filesystem::path()> staging_dir;
  // Writes "api.baseUrl" (none deletes it) and saves at once.
  std::function<Status(std::optional<std::string>)> publish_url;
  std::chrono::milliseconds ready_timeout = kReadyTimeout;
  // How long a check for a dead server waits for it to end.
  std::chrono::milliseconds died_wait{2000};
};

struct LoadRequest {
  std::string model_path;
  std::optional<std::int32_t> gpu_device;
  std::uint32_t unload_timeout_minutes = 0;
  bool no_gpu = false;
};
nlohmann::json load_request_body(const std::string& path, std::optional<std::int32_t> gpu_device,
                                 bool no_gpu);
// The lower builds to try after `v` died of an illegal instruction.
std::vector<CpuVariant> cpu_fallback_order(CpuVariant v);

Result<std::unique_ptr<ServerProcess>> spawn_for(const ServerHost& host, std::uint32_t minutes,
                                                 CpuVariant variant);

Result<std::string> ensure_server_with_model(const ServerHost& host, ServerState& state,
                                             const LoadRequest& request);
// The caller holds `state.mutex`.
Status respawn_server_on_cpu(const ServerHost& host, ServerState& state, const std::string& model_path,
                             std::optional<std::int32_t> gpu_device, std::uint32_t minutes);
Status server_load_model(const ServerHost& host, ServerProcess& p, const std::string& model_path,
                         std::optional<std::int32_t> gpu_device, bool no_gpu);
std::optional<std::string> check_server_died(const ServerHost& host, ServerProcess& p,
                                              std::string_view message);
std::optional<std::string> server_died_error(const ServerHost& host, ServerState& state,
                                             std::string_view message);

// The server commands' work.
Result<ModelMetadata> get_model_metadata(const ServerHost& host, ServerState& state,
                                         const std::string& model_path);
// The held server's address after making sure it runs with these settings.
Result<std::string> start_api_server(const ServerHost& host, ServerState& state, std::uint32_t minutes);
std::optional<std::string> get_api_base_url(ServerState& state);
// True when a server was held and has been stopped.
// Deletes "api.baseUrl" first; a failure to save is only logged.
bool stop_api_server(const ServerHost& host, ServerState& state);

inline constexpr std::chrono::seconds kDevicesTimeout{60};
// Runs "devices" with the same environment and folder as the program.
Result<std::vector<GpuDevice>> run_server_devices(const std::filesystem::path& exe,
                                                  std::chrono::milliseconds limit = kDevicesTimeout);

}  // namespace nembrosa::server
