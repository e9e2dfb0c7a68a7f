// The installer's entry point. The global configuration and its command line already exist (static
// initialisation); the run and its exit code are the start-up library's.
#include "main/startup/startup.h"
#include "platform/stop_signals.h"

int main() {
  // Before any thread starts, so that every thread leaves SIGINT and SIGTERM to the watcher.
  platform::BlockStopSignals();
  return startup::RunInstaller();
}
