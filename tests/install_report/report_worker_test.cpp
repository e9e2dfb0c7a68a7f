/*
 * Checks ReportWorker's queue. The first task blocks on a shared future, so all hundred later
 * tasks are queued before any of them runs. StopAndDelete from the test thread must then run them
 * in posting order, return no error and null the pointer. Called from inside one of its own tasks,
 * it returns resource_deadlock_would_occur and leaves the worker in place.
 */
#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "install_report/reporter.h"

namespace {

using quenlix_report::ReportWorker;

TEST(ReportWorker, RunsTasksInOrderAndStoppingDrainsTheQueue) {
  auto worker = std::make_unique<ReportWorker>();
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  std::vector<int> order;
  worker->Post([opened] { opened.wait(); });  // holds the queue back until every task is posted
  for (int i = 0; i < 100; ++i) worker->Post([&order, i] { order.push_back(i); });
  std::thread opener([&] { gate.set_value(); });
  // Runs while the gate may still be closed. The order check right after relies on StopAndDelete
  // returning only once every queued task has run.
  EXPECT_FALSE(ReportWorker::StopAndDelete(worker));
  opener.join();
  EXPECT_EQ(worker, nullptr);
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

TEST(ReportWorker, StoppingFromItsOwnTaskIsRefused) {
  auto worker = std::make_unique<ReportWorker>();
  std::promise<std::error_code> result;
  worker->Post([&] { result.set_value(ReportWorker::StopAndDelete(worker)); });
  auto ec = result.get_future().get();
  EXPECT_EQ(ec, std::make_error_code(std::errc::resource_deadlock_would_occur));
  EXPECT_NE(worker, nullptr);
  EXPECT_FALSE(ReportWorker::StopAndDelete(worker));
  EXPECT_FALSE(ReportWorker::StopAndDelete(worker));  // empty: nothing to do
}

}  // namespace
