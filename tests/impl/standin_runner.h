// The stand-in of the maker's services as a child process for the engine's full runs: started on a free
// port with a root folder of its own, the prefix's settings pointed at it, stopped and reaped at the end.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/prefix.h"

extern char** environ;

namespace engine_test {

class StandinRunner {
 public:
  // `samples`: a folder of sample archives of the test's own (else the built-in samples).
  explicit StandinRunner(const std::filesystem::path& root, const std::filesystem::path& samples = {}) : root_(root) {
    std::filesystem::create_directories(root_);
    const std::string port_file = (root_ / "port").string();
    std::vector<std::string> args = {QUENLIX_STANDIN_EXE, "--root", root_.string(), "--port", "0", "--port-file",
                                     port_file};
    if (!samples.empty()) {
      args.push_back("--samples");
      args.push_back(samples.string());
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(port_file);
      if (in >> port_ && port_ > 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    platform::SetSetting("services.host", base_url());
    platform::SetSetting("https.ca_file", (root_ / "ca" / "ca.pem").string());
  }
  ~StandinRunner() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  }
  StandinRunner(const StandinRunner&) = delete;
  StandinRunner& operator=(const StandinRunner&) = delete;

  bool ok() const { return pid_ > 0 && port_ > 0; }
  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // Replaces standin.json: {"config": ..., "script": ...}; the stand-in reads it for every request.
  void Configure(const nlohmann::json& config, const nlohmann::json& script = nlohmann::json::object()) {
    const auto temp = root_ / "standin.json.tmp";
    std::ofstream(temp) << nlohmann::json{{"config", config}, {"script", script}}.dump();
    std::filesystem::rename(temp, root_ / "standin.json");
  }
  // The requests the stand-in logged, one JSON object each.
  std::vector<nlohmann::json> Requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(root_ / "requests.jsonl");
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line, nullptr, false));
    }
    return out;
  }
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace engine_test
