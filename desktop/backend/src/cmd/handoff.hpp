// The phone-handoff commands: status, start, stop, a new pairing code, revoking phones.
#pragma once

#include <string>

#include "core/command_args.hpp"
#include "handoff/host.hpp"
#include "shell/app.hpp"
#include "shell/invoke.hpp"

namespace nembrosa::cmd {

struct RevokeDeviceArgs {
  std::string device_id;
  static constexpr RecordFields fields{"RevokeDeviceArgs", field("deviceId", &RevokeDeviceArgs::device_id)};
};

// The handoff's host with the transcription server's settings and the models folder.
handoff::HandoffHost handoff_app_host(const shell::App& app);

void handoff_status(shell::Invoke invoke);
void handoff_start(shell::Invoke invoke);
void handoff_stop(shell::Invoke invoke);
void handoff_regenerate_token(shell::Invoke invoke);
void handoff_revoke_device(shell::Invoke invoke, RevokeDeviceArgs args);
void handoff_revoke_all(shell::Invoke invoke);

}  // namespace nembrosa::cmd
