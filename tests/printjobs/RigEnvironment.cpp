// Points this test program at the private CUPS server before any thread
// starts (libcups reads its environment once per thread).
#include "support/CupsRig.h"

namespace {
const bool RigEnvironmentApplied = (zelvio::test::ApplyCupsRigEnvironment(), true);
}
