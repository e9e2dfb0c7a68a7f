// The setup program of the sample components. It appends the arguments it was called with, as one JSON
// array per line, to "setup_calls.jsonl" beside itself, and exits with the number in the file
// "setup_exit_code" beside itself (0 without it). When a file "setup_gate" lies beside it, it first waits
// until the host path written in it exists (at most kGateLimit), so that a test can hold an installation
// inside its component setup. The stand-in of the maker's services puts these files into the archives
// it serves when its configuration asks for them.
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

constexpr std::chrono::seconds kGateLimit{300};

std::string Escape(const std::string& s) {
  std::string out;
  for (const unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof(buf), "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string OwnFolder(const char* argv0) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  std::string path = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string(argv0);
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string folder = OwnFolder(argv[0]);
  std::string line = "[";
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ",";
    line += "\"" + Escape(argv[i]) + "\"";
  }
  line += "]\n";
  if (std::FILE* f = std::fopen((folder + "/setup_calls.jsonl").c_str(), "a")) {
    std::fputs(line.c_str(), f);
    std::fclose(f);
  }
  std::string gate;
  if (std::ifstream gate_file(folder + "/setup_gate"); gate_file && std::getline(gate_file, gate) && !gate.empty()) {
    const auto end = std::chrono::steady_clock::now() + kGateLimit;
    while (::access(gate.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  int code = 0;
  std::ifstream in(folder + "/setup_exit_code");
  if (in) in >> code;
  return code;
}
