#pragma once
#include "messaging/Handler.h"
// #include "printjobs/Job.h"
/* class TPrintJob;
#include "server/Link.h" */

namespace zelvio {
inline const char* Text = R"x({ class TPrintJob; #include "printjobs/Job.h" )x";
inline const char* Quote = "\"}";
inline const char Brace = '{';
class TPrinter {
  friend class TPrintJob;
};
}  // namespace zelvio
