#include "common/signal_stack.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

namespace nembrosa {

namespace {

std::size_t page_size() {
  const long page = ::sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<std::size_t>(page) : 4096;
}

}  // namespace

std::size_t ThreadSignalStack::size() {
  // The crash handlers format a line, fork and execute: 64 KiB is ample. CPUs
  // with wide vector registers need more for the signal frame alone; the
  // system says how much.
  const long wanted = ::sysconf(_SC_SIGSTKSZ);
  const std::size_t floor = 64 * 1024;
  const std::size_t page = page_size();
  const std::size_t bytes = std::max(floor, wanted > 0 ? static_cast<std::size_t>(wanted) : 0);
  return (bytes + page - 1) / page * page;
}

ThreadSignalStack::ThreadSignalStack() noexcept {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) != 0) return;
  if ((current.ss_flags & SS_DISABLE) == 0) return;  // the thread has one already

  const std::size_t page = page_size();
  const std::size_t usable = size();
  // A guard page below the stack: a handler that overflows it faults instead
  // of writing over whatever lies beneath.
  void* mapping = ::mmap(nullptr, usable + page, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapping == MAP_FAILED) return;
  if (::mprotect(mapping, page, PROT_NONE) != 0) {
    ::munmap(mapping, usable + page);
    return;
  }
  stack_t stack{};
  stack.ss_sp = static_cast<char*>(mapping) + page;
  stack.ss_size = usable;
  if (::sigaltstack(&stack, nullptr) != 0) {
    ::munmap(mapping, usable + page);
    return;
  }
  mapping_ = mapping;
  mapping_size_ = usable + page;
}

ThreadSignalStack::~ThreadSignalStack() {
  if (mapping_ == nullptr) return;
  // Only our own stack is turned off, and only while no handler runs on it;
  // otherwise the memory stays mapped, since the kernel may still use it.
  stack_t current{};
  if (::sigaltstack(nullptr, &current) != 0) return;
  const void* ours = static_cast<char*>(mapping_) + page_size();
  if (current.ss_sp != ours || (current.ss_flags & SS_ONSTACK) != 0) return;
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  if (::sigaltstack(&off, nullptr) != 0) return;
  ::munmap(mapping_, mapping_size_);
}

}  // namespace nembrosa
