// The phone handoff as the program wires it: its state slot, its host made
// from the application, and the restore at start-up.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "handoff/control.hpp"
#include "handoff/endpoint.hpp"
#include "handoff/host.hpp"

namespace nembrosa {

namespace shell {
class App;
}

// "NEMBROSA_HANDOFF_LISTEN": "ADDRESS:PORT" ("[ADDRESS]:PORT" for IPv6) the
// endpoint binds instead of any address and a free port.
inline constexpr std::string_view kHandoffListenVariable = "NEMBROSA_HANDOFF_LISTEN";

// Everything but the transcription server's settings and the models folder,
// which the command layer adds (cmd::handoff_app_host).
handoff::HandoffHost handoff_host(const shell::App& app);

// Restores the phone-handoff endpoint in the background when "handoff.enabled" is true.
void restore_handoff_at_startup(const shell::App& app, handoff::HandoffHost host);

}  // namespace nembrosa
