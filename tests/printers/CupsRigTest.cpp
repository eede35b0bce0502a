// The private CUPS server itself: what every printer test relies on.
#include <gtest/gtest.h>

#include "support/CupsRig.h"

namespace zelvio::test {
namespace {

TEST(CupsRig, ServesItsQueuesWithTheOfficePrinterAsDefault) {
  ZELVIO_REQUIRE_CUPS_RIG();
  const auto& Rig = TCupsRig::Get();
  cups_dest_t* Dests = nullptr;
  int Count = cupsGetDests2(CUPS_HTTP_DEFAULT, &Dests);
  std::vector<std::string> Names;
  std::string Default;
  for (int I = 0; I < Count; ++I) {
    // Other tests add queues of their own for a while.
    if (std::string(Dests[I].name).rfind("Zelvio_Test_", 0) != 0) Names.push_back(Dests[I].name);
    if (Dests[I].is_default) Default = Dests[I].name;
  }
  cupsFreeDests(Count, Dests);
  EXPECT_EQ(Names, (std::vector<std::string>{Rig.Basic(), Rig.Office(), Rig.Raw()}));
  EXPECT_EQ(Default, Rig.Office());
}

}  // namespace
}  // namespace zelvio::test
