// What the phone handoff needs of the program around it, handed in so that
// the feature runs (and is tested) without a window.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "core/config_store.hpp"
#include "server/model.hpp"
#include "server/process.hpp"

namespace nembrosa::handoff {

inline constexpr std::string_view kTarget = "nembrosa_daverizezi::handoff";
inline constexpr std::string_view kTransferTarget = "nembrosa_daverizezi::handoff::transfer";
inline constexpr std::string_view kDevicesTarget = "nembrosa_daverizezi::handoff::devices";
inline constexpr std::string_view kProtocolTarget = "nembrosa_daverizezi::handoff::protocol";
inline constexpr std::string_view kDaverizeziTarget = "nembrosa_daverizezi::handoff::daverizezi";

struct HandoffHost {
  // The application data folder (the handoff folder goes inside).
  std::function<Result<std::filesystem::path>()> app_data_dir;
  // The settings store of "app_config.json".
  std::function<Result<std::shared_ptr<ConfigStore>>()> open_store;
  // Sends an event, its payload written as JSON text, to the window "main" only.
  std::function<Status(std::string_view event, std::string payload_json)> emit_to_main;
  // Runs a task in the background (the shell's runtime).
  std::function<void(std::function<void()>)> spawn;
  // Where the endpoint listens: a numeric address, and 0 for any free port.
  std::string listen_address = "0.0.0.0";
  std::uint16_t listen_port = 0;

  // The transcription server the phone's recordings go to: its supervision's
  // settings and the held process (locked only to copy the client and port).
  std::function<server::ServerHost()> server_host;
  std::shared_ptr<server::ServerState> server_state;
  // The private staging folder the recordings are kept in.
  std::function<std::filesystem::path()> staging_dir;
  // The models folder (where the voice-activity model is looked for).
  std::function<Result<std::filesystem::path>()> models_folder;
  // Queues a usage event; never fails, never waits.
  std::function<void(std::string_view name, std::optional<nlohmann::json> props)> track_event;
};

}  // namespace nembrosa::handoff
