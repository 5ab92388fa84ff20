// The application's settings store as the features reach it: through the
// application. The store itself is the core's (core/config_store.hpp).
#pragma once

#include <memory>

#include "common/error.hpp"
#include "core/config_store.hpp"

namespace nembrosa {

namespace shell {
class App;
}

// The shared store of the application's "app_config.json"; defined beside the
// configuration commands (cmd/config.cpp), which link the shell.
Result<std::shared_ptr<ConfigStore>> open_config_store(const shell::App& app);

}  // namespace nembrosa
