#pragma once
// The fixture of the tests that meet the whole service as a page does,
// against the private CUPS server: the service in this process and pages
// that connect to it. Skipped when no private CUPS server runs.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "support/CupsRig.h"
#include "support/ServiceRig.h"
#include "support/WsTestClient.h"

namespace zelvio::test {

class TRigWireTest : public ::testing::Test {
 protected:
  void SetUp() override { ZELVIO_REQUIRE_CUPS_RIG(); }

  std::unique_ptr<TServiceRig> Rig =
      TCupsRig::Available() ? std::make_unique<TServiceRig>() : nullptr;

  // The service stops and starts again with the configuration Configure
  // makes of the defaults (pages connected before have lost it).
  void Restart(const std::function<void(TServiceConfig&)>& Configure) {
    Rig.reset();
    Rig = std::make_unique<TServiceRig>("page.example\r\n", "blocked.example\r\n", Configure);
  }

  // Connects Page to the service and reads its greeting.
  void Open(TWsTestClient& Page) {
    ASSERT_EQ(Page.Connect(Rig->Port()), 101) << Page.Error;
    ASSERT_EQ(Page.Read().Kind, TWsKind::wkText);  // greeting
  }
};

}  // namespace zelvio::test
