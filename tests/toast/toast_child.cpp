// Shows two toasts and prints "available <0|1>": a process of its own, because the notification
// service is looked for once per process.
#include <cstdio>

#include "toast/toast.h"

int main() {
  ShowToast("HalvernPomaro开始下载", "即将在电脑上启动手机软件");
  ShowToast("second", "line");
  std::printf("available %d\n", system_toast::ToastsAvailable() ? 1 : 0);
  return 0;
}
