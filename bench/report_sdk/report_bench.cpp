// report_bench [events]
//
// Runs the SDK against the local collector in a temporary prefix and prints:
//   - the cost of one TallyoClient::Report call on the caller's thread (prepare, encode, compress,
//     encrypt, queue);
//   - the end-to-end rate: events reported until all of them were accepted by the collector;
//   - the floor: the same encoded request package through gzip and AES-128-CBC alone;
// and the ratios of the first two to the floor.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "collector.h"
#include "platform/prefix.h"
#include "report/codec/records.h"
#include "report/envelope/envelope.h"
#include "report/tallyo_client.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Client : TallyoClient {
  using TallyoClient::PrepareParams;
};

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Parameters of the size of an installer event: its own keys and the common ones.
ReportParams EventParams(int i) {
  ReportParams p;
  p["n"] = std::to_string(i);
  p["stage"] = "download";
  p["component"] = "store_client";
  p["elapsed_ms"] = std::to_string(1234 + i);
  p["result"] = "0";
  p["url"] = "https://dl.example.invalid/components/store_client_5.2.1.7z?sign=abcdef0123456789";
  return p;
}

ReportParams CommonParams() {
  ReportParams c;
  for (int k = 0; k < 40; ++k) c["A" + std::to_string(k + 1)] = "value_of_common_parameter_" + std::to_string(k);
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  const int events = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;

  std::string tmpl = (std::filesystem::temp_directory_path() / "quenlix-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  setenv("QUENLIX_PREFIX", tmpl.c_str(), 1);
  platform::ReloadPrefix();
  platform::PrefixDir();
  std::filesystem::create_directories(*platform::ToHostPath("C:\\") / "db");

  report_collector::CollectorOptions options;
  report_collector::Collector collector(options);
  std::string error;
  if (!collector.Start(&error)) {
    std::fprintf(stderr, "collector: %s\n", error.c_str());
    return 1;
  }

  TallyoConfig config;
  config.app_key = "BENCHAPPKEY00001";
  config.db_path = "C:\\db";
  config.collector_host = "127.0.0.1";
  config.collector_port = collector.port();
  config.stop_wait_ms = 10000;
  TallyoClient::InitSDK(config);
  TallyoClient::set_common_params(CommonParams());

  // The floor: one event's encoded request package through gzip and AES alone.
  ReportParams prepared = Client::PrepareParams("bench_event", EventParams(0), 1700000000000);
  codec::RequestPackage* package = codec::BuildRequestPackage("bench_event", prepared, config.app_key);
  codec::CodecBuffer* encoded = package ? codec::EncodeRequestPackage(package) : nullptr;
  if (!encoded) return 1;
  std::string plain(reinterpret_cast<const char*>(encoded->data), encoded->length);
  codec::FreeBuffer(encoded);
  codec::FreeRequestPackage(package);
  auto keys = envelope::GetSessionKeys();
  size_t sealed_bytes = 0;
  auto floor_start = Clock::now();
  for (int i = 0; i < events; ++i) {
    auto sealed = envelope::SealBody(plain, keys->session_key);
    sealed_bytes += sealed ? sealed->size() : 0;
  }
  double floor_us = Micros(Clock::now() - floor_start) / events;

  // The parts of a Report call: preparing the parameters, and building the framed body.
  auto prep_start = Clock::now();
  for (int i = 0; i < events; ++i) Client::PrepareParams("bench_event", EventParams(i), 1700000000000);
  double prepare_us = Micros(Clock::now() - prep_start) / events;
  auto body_start = Clock::now();
  for (int i = 0; i < events; ++i) {
    std::string body;
    envelope::BuildRequestBody("bench_event", prepared, config.app_key, &body);
  }
  double body_us = Micros(Clock::now() - body_start) / events;

  // The caller's cost, and delivery.
  std::vector<double> calls;
  calls.reserve(static_cast<size_t>(events));
  auto start = Clock::now();
  for (int i = 0; i < events; ++i) {
    auto t0 = Clock::now();
    TallyoClient::Report("bench_event", EventParams(i), Tallyo::kPriorityNormal);
    calls.push_back(Micros(Clock::now() - t0));
  }
  auto reported = Clock::now();
  bool all = collector.WaitForEvents(static_cast<size_t>(events), std::chrono::minutes(5));
  auto delivered = Clock::now();
  TallyoClient::UninitSDK();
  collector.Stop();

  std::sort(calls.begin(), calls.end());
  double mean = 0;
  for (double c : calls) mean += c;
  mean /= events;
  double median = calls[calls.size() / 2];
  double p99 = calls[std::min(calls.size() - 1, calls.size() * 99 / 100)];
  double e2e_us = Micros(delivered - start) / events;

  std::printf("events: %d, encoded package %zu bytes, sealed %zu bytes\n", events, plain.size(),
              sealed_bytes / static_cast<size_t>(events));
  std::printf("gzip+AES floor:          %8.1f us/event\n", floor_us);
  std::printf("  of which parameters:    %8.1f us/event\n", prepare_us);
  std::printf("  of which framed body:   %8.1f us/event\n", body_us);
  std::printf("Report on caller thread: %8.1f us/event mean, %8.1f median, %8.1f p99  (%.2fx floor)\n", mean, median,
              p99, mean / floor_us);
  std::printf("reporting loop:          %8.1f ms for all events\n", Micros(reported - start) / 1000);
  std::printf("end-to-end delivery:     %8.1f us/event, %8.0f events/s  (%.2fx floor)%s\n", e2e_us,
              1e6 / e2e_us, e2e_us / floor_us, all ? "" : "  [NOT ALL DELIVERED]");
  std::filesystem::remove_all(tmpl);
  std::error_code ec;
  std::filesystem::remove_all(platform::ObjectDir(), ec);
  return all ? 0 : 1;
}
