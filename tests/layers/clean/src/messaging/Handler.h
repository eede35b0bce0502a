#pragma once
#include "core/Log.h"

namespace zelvio {
class TLog;
class THandler {
  // A nested class of its own, however the name is used elsewhere.
  struct TPrintJob;
  friend class TPrintJob;
};
}  // namespace zelvio
