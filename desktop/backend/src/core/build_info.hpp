// The build's own identity, for the features that report it.
#pragma once

#include <string>

namespace nembrosa {

// The build's short commit hash, or "unknown" for a build outside a checkout.
std::string commit_hash();

}  // namespace nembrosa
