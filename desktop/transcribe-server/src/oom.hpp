#pragma once

#include <cstddef>

namespace nembrosa::server {

// Writes "memory allocation of {N} bytes failed" to standard error and aborts.
// The desktop program and the interface recognise that text to tell an
// out-of-memory death from other crashes. Async-signal-safe, allocates nothing.
[[noreturn]] void report_allocation_failure(std::size_t bytes) noexcept;

}  // namespace nembrosa::server
