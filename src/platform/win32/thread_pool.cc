// QueueLongWorkItem on the Windows thread pool.
#include "platform/thread_pool.h"

#include <windows.h>

#include <new>

namespace tarnwick::platform {

namespace {

struct WorkItem {
  WorkFunction work;
  void* context;
};

DWORD WINAPI RunItem(void* arg) {
  // The item is copied and freed before the work runs, so long work holds no heap block.
  WorkItem item = *static_cast<WorkItem*>(arg);
  delete static_cast<WorkItem*>(arg);
  item.work(item.context);
  return 0;
}

}  // namespace

SystemError QueueLongWorkItem(WorkFunction work, void* context) {
  if (work == nullptr) return kErrorInvalidParameter;
  auto* item = new (std::nothrow) WorkItem{work, context};
  if (item == nullptr) return kErrorNotEnoughMemory;
  if (!QueueUserWorkItem(RunItem, item, WT_EXECUTELONGFUNCTION)) {
    // The error is saved before the delete can change it. RunItem will not run, so this function
    // still owns the item.
    SystemError error = GetLastError();
    delete item;
    return error;
  }
  return kErrorSuccess;
}

}  // namespace tarnwick::platform
