// A handoff host on private folders: its own settings file (saved only when
// asked), the events sent to "main" recorded, background tasks on threads
// the fixture joins, and a switch that makes the next saves fail.
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "handoff/host.hpp"
#include "support/temp_dir.hpp"

namespace nembrosa::test {

struct EmittedEvent {
  std::string event;
  std::string payload;
};

class HandoffFixture {
 public:
  HandoffFixture() {
    std::filesystem::create_directories(dir_.path() / "config");
    config_file_ = dir_.path() / "config" / "app_config.json";
    failing_ = std::make_shared<std::atomic<bool>>(false);
    events_ = std::make_shared<Events>();
    auto file = config_file_;
    auto failing = failing_;
    ConfigStoreOptions options;
    options.auto_save = std::nullopt;
    // The save's temporary file vanishing makes its rename fail, even for root.
    options.before_replace = [file, failing] {
      if (!failing->load()) return;
      for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
        if (entry.path().filename() != file.filename()) std::filesystem::remove(entry.path());
      }
    };
    auto opened = ConfigStore::open(config_file_, options);
    if (!opened.ok()) std::abort();
    store_ = *opened;
    host.app_data_dir = [data = dir_.path() / "data"]() -> Result<std::filesystem::path> { return data; };
    host.open_store = [store = store_]() -> Result<std::shared_ptr<ConfigStore>> { return store; };
    host.emit_to_main = [events = events_](std::string_view event, std::string payload) -> Status {
      std::lock_guard lock(events->mutex);
      events->list.push_back({std::string(event), std::move(payload)});
      return {};
    };
    host.spawn = [this](std::function<void()> task) {
      std::lock_guard lock(tasks_mutex_);
      threads_.emplace_back(std::move(task));
    };
    host.listen_address = "127.0.0.1";
  }
  ~HandoffFixture() { join_tasks(); }

  void join_tasks() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(tasks_mutex_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

  // Saves fail from now on (true) or work again (false), leaving the file as it was.
  void fail_saves(bool on) { failing_->store(on); }

  std::vector<EmittedEvent> events() const {
    std::lock_guard lock(events_->mutex);
    return events_->list;
  }
  std::vector<nlohmann::json> events_named(std::string_view name) const {
    std::vector<nlohmann::json> out;
    for (const auto& e : events())
      if (e.event == name) out.push_back(nlohmann::json::parse(e.payload));
    return out;
  }

  std::shared_ptr<ConfigStore> store() const { return store_; }
  std::filesystem::path handoff_dir() const { return dir_.path() / "data" / "handoff"; }
  const std::filesystem::path& config_file() const { return config_file_; }

  handoff::HandoffHost host;

 private:
  struct Events {
    mutable std::mutex mutex;
    std::vector<EmittedEvent> list;
  };
  TempDir dir_{"nembrosa-handoff"};
  std::filesystem::path config_file_;
  std::shared_ptr<std::atomic<bool>> failing_;
  std::shared_ptr<Events> events_;
  std::shared_ptr<ConfigStore> store_;
  std::mutex tasks_mutex_;
  std::vector<std::thread> threads_;
};

inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace nembrosa::test
