/*
 * Builds the message by hand in a stack buffer and sends it with one write before aborting,
 * because the allocator has just failed and ordinary formatting or stream output might allocate
 * again.
 */
#include "oom.hpp"

#include <unistd.h>

#include <cstdlib>

namespace nembrosa::server {

void report_allocation_failure(std::size_t bytes) noexcept {
  char buf[96];
  const char head[] = "memory allocation of ";
  const char tail[] = " bytes failed\n";
  size_t n = 0;
  for (char c : head)
    if (c) buf[n++] = c;
  char digits[24];
  int d = 0;
  do {
    digits[d++] = static_cast<char>('0' + bytes % 10);
    bytes /= 10;
  } while (bytes != 0);
  while (d > 0) buf[n++] = digits[--d];
  for (char c : tail)
    if (c) buf[n++] = c;
  ssize_t ignored = ::write(STDERR_FILENO, buf, n);
  (void)ignored;
  std::abort();
}

}  // namespace nembrosa::server
