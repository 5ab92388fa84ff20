// The phone handoff's shared state and its restore at start-up.
#pragma once

#include <memory>
#include <mutex>

#include "shell/app.hpp"

namespace nembrosa {

// The phone-handoff endpoint slot, empty until the handoff feature starts one.
struct HandoffEndpoint;
struct HandoffState {
  std::mutex mutex;
  std::shared_ptr<HandoffEndpoint> endpoint;
};

// Restores the phone-handoff endpoint in the background when "handoff.enabled" is true.
void restore_handoff_at_startup(const shell::App& app);

}  // namespace nembrosa
