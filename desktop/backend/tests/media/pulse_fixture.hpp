// A private PulseAudio server for capture tests: a sink playing a sine and a
// silent one, their monitors offered to ALSA as two PCMs through the "pulse" plugin. ALSA
// files hand out their audio as fast as they are read; these come at the
// pace of the wall clock, like a microphone.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

extern char** environ;

namespace nembrosa::test {

class PulseServer {
 public:
  // PCM names of the two devices, and their labels.
  static constexpr const char* kMic = "nembrosa_mic";
  static constexpr const char* kMicLabel = "Test microphone";
  static constexpr const char* kOutput = "nembrosa_out";
  static constexpr const char* kOutputLabel = "Test output";

  // Starts the server and points this process's ALSA at it (HOME's .asoundrc);
  // call before anything touches ALSA.
  PulseServer() {
    namespace fs = std::filesystem;
    const fs::path home = dir_.path() / "home", run = dir_.path() / "run";
    fs::create_directories(home / ".config" / "pulse");
    fs::create_directories(run);
    ::chmod(run.c_str(), 0700);
    socket_ = (run / "native").string();
    std::ofstream(dir_.path() / "default.pa")
        << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket_ << "\n"
        << "load-module module-null-sink sink_name=nembrosa_null rate=48000 channels=2\n"
        << "load-module module-null-sink sink_name=nembrosa_quiet rate=48000 channels=2\n"
        // Played into a sink, so the sink's clock paces it (a sine source comes in 2 s bursts).
        << "load-module module-sine sink=nembrosa_null frequency=440\n"
        << "set-default-source nembrosa_null.monitor\n";
    std::ofstream(home / ".config" / "pulse" / "client.conf") << "autospawn = no\n";
    std::ofstream(home / ".asoundrc") << "pcm." << kMic << " {\n  type pulse\n  server \"unix:" << socket_
                                      << "\"\n  device \"nembrosa_null.monitor\"\n  hint { show on description \"" << kMicLabel
                                      << "\nSine source\" }\n}\n"
                                      << "pcm." << kOutput << " {\n  type pulse\n  server \"unix:" << socket_
                                      << "\"\n  device \"nembrosa_quiet.monitor\"\n  hint { show on description \""
                                      << kOutputLabel << "\" }\n}\n";
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    ::setenv("PULSE_SERVER", ("unix:" + socket_).c_str(), 1);
    const std::string script = (dir_.path() / "default.pa").string();
    std::vector<std::string> args = {"pulseaudio", "-n", "-F", script, "--daemonize=no", "--exit-idle-time=-1",
                                     "--use-pid-file=no", "--system=false", "--log-target=stderr", "--log-level=error"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, "pulseaudio", nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
      ADD_FAILURE() << "cannot start pulseaudio (package pulseaudio; scripts/setup.sh installs it)";
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    struct stat st {};
    while (::stat(socket_.c_str(), &st) != 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        ADD_FAILURE() << "pulseaudio ended at start-up, status " << status;
        return;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "pulseaudio made no socket in 10 s";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The socket exists a moment before the modules after it are loaded.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  }

  ~PulseServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  bool running() const { return pid_ > 0; }
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

 private:
  TempDir dir_{"nembrosa-pulse"};
  std::string socket_;
  pid_t pid_ = -1;
};

// One server for the whole test process: ALSA reads HOME's .asoundrc once.
inline PulseServer& pulse_server() {
  static PulseServer server;
  return server;
}

}  // namespace nembrosa::test
