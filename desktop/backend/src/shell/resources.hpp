// Objects a page holds by number between calls (an open file, a line
// reader), closed by "plugin:resources|close" or when the program ends.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "common/error.hpp"

namespace nembrosa::shell {

class Resource {
 public:
  virtual ~Resource() = default;
};

class ResourceTable {
 public:
  // A page that never closes its handles runs into this, not out of descriptors.
  static constexpr std::size_t kMaxOpen = 256;

  static ResourceTable& shared();

  Result<std::uint32_t> add(std::shared_ptr<Resource> resource);
  // The resource under `rid` when it is of type T.
  template <class T>
  Result<std::shared_ptr<T>> get(std::uint32_t rid) const {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(rid);
    auto typed = it == entries_.end() ? nullptr : std::dynamic_pointer_cast<T>(it->second);
    if (!typed) return Error(fmt::format("no resource with id {}", rid));
    return typed;
  }
  Status close(std::uint32_t rid);

 private:
  mutable std::mutex mutex_;
  std::map<std::uint32_t, std::shared_ptr<Resource>> entries_;
  std::uint32_t next_ = 1;
};

}  // namespace nembrosa::shell
