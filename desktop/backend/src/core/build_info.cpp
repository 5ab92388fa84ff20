#include "core/build_info.hpp"

#ifndef NEMBROSA_COMMIT_HASH
#define NEMBROSA_COMMIT_HASH "unknown"
#endif

namespace nembrosa {

std::string commit_hash() { return NEMBROSA_COMMIT_HASH; }

}  // namespace nembrosa
