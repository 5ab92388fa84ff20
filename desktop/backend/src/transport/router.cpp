/*
 * Accepts connections on one thread and runs the handler for each on a worker thread. The accept
 * loop joins finished workers before adding another, and mutex_ guards the worker list, the
 * shutdown flag and the stored accept error. Shutdown and the destructor both stop accepting, join
 * the accept thread, close the connections and then join the workers.
 */
#include "common/signal_stack.hpp"
#include "core/logging.hpp"
#include "transport/transport.hpp"

namespace nembrosa::transport {

Router::Router(std::unique_ptr<Endpoint> endpoint, Handler handler)
    : endpoint_(std::move(endpoint)), handler_(std::move(handler)) {
  // Started in the body, once every member is initialized, because accept_loop uses members
  // declared after accept_thread_.
  accept_thread_ = start_thread([this] { accept_loop(); });
}

void Router::accept_loop() {
  auto stop = accept_stop_.get_token();
  while (!stop.stop_requested()) {
    auto conn = endpoint_->accept(Wait{stop});
    if (!conn) {
      if (!stop.stop_requested()) {
        std::lock_guard lock(mutex_);
        // Kept for shutdown() to return; an accept that fails because of stopping is not an error.
        if (!shut_down_) accept_failure_ = std::move(conn).error();
      }
      return;
    }
    reap_finished(false);
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(mutex_);
    workers_.push_back({start_thread([handler = handler_, c = std::move(*conn), done]() mutable {
                          handler(c);
                          // Whatever the handler left open is released with it.
                          c.close(0, "");
                          done->store(true);
                        }),
                        done});
  }
}

void Router::reap_finished(bool all) {
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(mutex_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (all || it->done->load()) {
        finished.push_back(std::move(it->thread));
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Joined without mutex_, since a handler may run for a while yet.
  for (auto& t : finished) t.join();
}

Status Router::shutdown() {
  {
    std::lock_guard lock(mutex_);
    if (shut_down_) return {};
    shut_down_ = true;
  }
  endpoint_->stop_accepting();
  accept_stop_.request_stop();
  // With this thread gone nothing adds workers, so reap_finished(true) below takes them all.
  if (accept_thread_.joinable()) accept_thread_.join();
  endpoint_->close_all(kCodeShutdown, "shutting down");
  reap_finished(true);
  // The close frames go out before the endpoint's thread stops.
  auto idle = endpoint_->wait_idle(Wait::within(std::chrono::seconds(2)));
  if (!idle) log::warn(kLogTarget, "connections still open at shutdown: {}", idle.error());
  std::lock_guard lock(mutex_);
  if (accept_failure_) return *accept_failure_;
  return {};
}

Router::~Router() {
  {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
  }
  endpoint_->stop_accepting();
  accept_stop_.request_stop();
  if (accept_thread_.joinable()) accept_thread_.join();
  endpoint_->close_all(kCodeShutdown, "dropped");
  reap_finished(true);
  endpoint_.reset();
}

}  // namespace nembrosa::transport
