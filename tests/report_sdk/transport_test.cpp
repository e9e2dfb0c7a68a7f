/*
 * Checks how many workers WorkerPool::SizeFor picks for a given hardware thread count. It also
 * checks that shutting the reporting client down is quick when nothing is pending, and harmless
 * when repeated.
 */
#include "report/transport_mgr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "fixtures/temp_prefix.h"
#include "report/tallyo_client.h"

namespace {

TEST(WorkerPool, SizeFollowsTheHardwareThreads) {
  struct Case {
    unsigned hardware;
    size_t size;
  } cases[] = {{0, 2}, {1, 2}, {2, 2}, {3, 3}, {4, 4}, {8, 4}, {64, 4}};
  for (const auto& c : cases) EXPECT_EQ(WorkerPool::SizeFor(c.hardware), c.size) << c.hardware;
}

// With nothing queued or in flight, Stop ends within about one pass, long before its wait runs out.
TEST(TransportStop, IdleStopIsQuickAndHappensOnce) {
  fixtures::TempPrefix prefix;
  TallyoConfig config;
  config.app_key = "TRANSPORTTEST001";
  config.enable_storage = 0;
  config.stop_wait_ms = 20000;
  TallyoClient::InitSDK(config);
  auto start = std::chrono::steady_clock::now();
  TallyoClient::UninitSDK();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  start = std::chrono::steady_clock::now();
  TallyoClient::UninitSDK();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  EXPECT_FALSE(TransportMgr::Instance().running());
}

}  // namespace
