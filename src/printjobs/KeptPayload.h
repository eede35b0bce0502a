#pragma once
// A package's payload that stays readable after the dispatcher's call
// returns: the connection's message file, kept by the handler (the
// connection starts a new file for its next message), with a window of the
// handler's own over it. A payload that is not on a kept file (tests) is
// copied into memory.
#include <memory>

#include "core/KorFileStream.h"
#include "core/Stream.h"

namespace zelvio {

class TKeptPayload {
 public:
  // Main thread, during the dispatcher's call.
  explicit TKeptPayload(TStream& Payload);
  TStream& Stream() { return *Window; }

 private:
  std::shared_ptr<TFileStream> File;
  std::unique_ptr<TStream> Copy;
  std::unique_ptr<TStream> Window;
};

}  // namespace zelvio
