/*
 * Builds the blocking call on Post, with a future that the completion fulfils.
 */
#include "core/MainThread.h"

#include <future>

namespace zelvio {

void TMainThread::Invoke(const std::function<void()>& Work) {
  // Posting and waiting here would block the thread that runs Work.
  if (IsMainThread()) {
    Work();
    return;
  }
  auto Promise = std::make_shared<std::promise<void>>();
  auto Future = Promise->get_future();
  Post(Work, [Promise](std::exception_ptr Error) {
    if (Error)
      Promise->set_exception(Error);
    else
      Promise->set_value();
  });
  Future.get();
}

}  // namespace zelvio
