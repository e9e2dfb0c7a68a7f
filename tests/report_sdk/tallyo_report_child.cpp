// A process that reports through the SDK, for the delivery tests.
//   report_child count=N [code=X] [first=K] [stop_wait_ms=MS] [big=BYTES] [linger] [debug]
// Starts the SDK (collector address from the prefix's settings), reports N events of code X whose
// parameter "n" counts from K, prints "reported", waits for its standard input to close when
// "linger" is given, stops the SDK and prints "stopped <milliseconds the stop took>". With "big", the
// first event also carries a parameter "pad" of BYTES characters that do not compress.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "report/envelope/collector_key.h"
#include "report/tallyo_client.h"

int main(int argc, char** argv) {
  int count = 0, first = 0, stop_wait_ms = 3000, big = 0;
  std::string code = "delivery";
  bool linger = false, debug = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* key) -> const char* {
      size_t n = std::strlen(key);
      return a.compare(0, n, key) == 0 ? a.c_str() + n : nullptr;
    };
    if (auto v = value("count=")) count = std::atoi(v);
    if (auto v = value("first=")) first = std::atoi(v);
    if (auto v = value("code=")) code = v;
    if (auto v = value("stop_wait_ms=")) stop_wait_ms = std::atoi(v);
    if (auto v = value("big=")) big = std::atoi(v);
    if (a == "linger") linger = true;
    if (a == "debug") debug = true;
  }
  TallyoConfig config;
  config.app_key = "DELIVERYTEST0001";
  config.db_path = "C:\\db";
  config.stop_wait_ms = stop_wait_ms;
  config.debug = debug;
  auto collector = envelope::ReadCollectorSettings();
  config.collector_host = collector.host;
  config.collector_port = collector.port;
  config.collector_public_key_pem = collector.public_key_pem;
  TallyoClient::InitSDK(config);
  TallyoClient::set_common_params({{"pid", std::to_string(::getpid())}});
  for (int i = 0; i < count; ++i) {
    ReportParams params{{"n", std::to_string(first + i)}};
    if (i == 0 && big > 0) {
      std::string pad(static_cast<size_t>(big), '\0');
      uint32_t x = 12345;
      for (char& c : pad) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>('!' + (x >> 16) % 90);
      }
      params["pad"] = std::move(pad);
    }
    TallyoClient::Report(code, params, Tallyo::kPriorityNormal);
  }
  std::printf("reported\n");
  std::fflush(stdout);
  if (linger) {
    char buf[64];
    while (::read(0, buf, sizeof buf) > 0) {
    }
  }
  auto start = std::chrono::steady_clock::now();
  TallyoClient::UninitSDK();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  std::printf("stopped %lld\n", static_cast<long long>(ms));
  std::fflush(stdout);
  return 0;
}
