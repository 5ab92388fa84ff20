#include "handoff/handoff.hpp"

#include "config/config_store.hpp"
#include "core/logging.hpp"

namespace nembrosa {

void restore_handoff_at_startup(const shell::App& app) {
  constexpr std::string_view kHandoffTarget = "nembrosa_daverizezi::handoff";
  auto store = open_config_store(app);
  const auto enabled = store.ok() ? (*store)->get("handoff.enabled") : std::nullopt;
  if (!(enabled && *enabled == true)) {
    log::debug(kHandoffTarget, "handoff is disabled; not restoring");
    return;
  }
  log::warn(kHandoffTarget, "handoff is enabled, but this build has no phone handoff; not restoring");
}

}  // namespace nembrosa
