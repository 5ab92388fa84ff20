// The loopback HTTP API.
#pragma once

#include <memory>
#include <string>

#include "engine.hpp"
#include "common/error.hpp"

namespace nembrosa::server {

class ApiServer {
 public:
  ApiServer(Engine& engine, std::string cpu_build);
  ~ApiServer();
  // Binds 127.0.0.1:port (0 picks a free port); returns the port bound.
  Result<int> bind(int port);
  // Serves until stop().
  Status run();
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nembrosa::server
