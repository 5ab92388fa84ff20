/*
 * Hands out numbers for shared objects from one mutex-guarded table; add stores an object, and
 * close removes it by number.
 */
#include "resources.hpp"

namespace nembrosa::shell {

ResourceTable& ResourceTable::shared() {
  static ResourceTable table;
  return table;
}

Result<std::uint32_t> ResourceTable::add(std::shared_ptr<Resource> resource) {
  std::lock_guard lock(mutex_);
  if (entries_.size() >= kMaxOpen)
    return Error(fmt::format("too many open resources ({}); close some first", kMaxOpen));
  while (next_ == 0 || entries_.contains(next_)) ++next_;
  const std::uint32_t rid = next_++;
  entries_.emplace(rid, std::move(resource));
  return rid;
}

Status ResourceTable::close(std::uint32_t rid) {
  // Declared outside the locked block, so that if this is the last reference the destructor runs
  // with the mutex already released.
  std::shared_ptr<Resource> gone;
  {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(rid);
    if (it == entries_.end()) return Error(fmt::format("no resource with id {}", rid));
    gone = std::move(it->second);
    entries_.erase(it);
  }
  return {};
}

}  // namespace nembrosa::shell
