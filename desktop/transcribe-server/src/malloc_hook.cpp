// Interposes the C allocator for the whole process (whisper.cpp and ggml
// allocate with malloc and posix_memalign and do not all survive a null):
// a failed allocation is reported with its size and ends the process, rather
// than crashing somewhere later with no hint of the cause.
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "oom.hpp"

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);

void* malloc(size_t n) {
  void* p = __libc_malloc(n);
  if (p == nullptr && n != 0) nembrosa::server::report_allocation_failure(n);
  return p;
}

void* calloc(size_t count, size_t size) {
  void* p = __libc_calloc(count, size);
  if (p == nullptr && count != 0 && size != 0) {
    const size_t total = size != 0 && count > SIZE_MAX / size ? SIZE_MAX : count * size;
    nembrosa::server::report_allocation_failure(total);
  }
  return p;
}

void* realloc(void* old, size_t n) {
  void* p = __libc_realloc(old, n);
  if (p == nullptr && n != 0) nembrosa::server::report_allocation_failure(n);
  return p;
}

void* memalign(size_t align, size_t n) {
  void* p = __libc_memalign(align, n);
  if (p == nullptr && n != 0) nembrosa::server::report_allocation_failure(n);
  return p;
}

void* aligned_alloc(size_t align, size_t n) { return memalign(align, n); }

int posix_memalign(void** out, size_t align, size_t n) {
  if (align == 0 || (align & (align - 1)) != 0 || align % sizeof(void*) != 0) return EINVAL;
  void* p = __libc_memalign(align, n);
  if (p == nullptr && n != 0) nembrosa::server::report_allocation_failure(n);
  *out = p;
  return 0;
}
}
