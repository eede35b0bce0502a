// The configuration the service reads once at start: the administrator's
// policy over the user's settings, defaults for what is missing, not a
// number or not positive, and every default without settings.
#include "app/ServiceConfig.h"

#include <gtest/gtest.h>

#include "core/Settings.h"
#include "support/TempDir.h"

namespace zelvio::test {
namespace {

TEST(ServiceConfig, WithoutSettingsEveryValueIsItsDefault) {
  TScopedEnv NoProbe("ZELVIO_PROBE_PORT", nullptr);
  const TServiceConfig C = ReadServiceConfig(nullptr, TPolicy{}, 23443);
  const TServiceConfig Defaults;
  EXPECT_EQ(C.MaxPrintThreads, Defaults.MaxPrintThreads);
  EXPECT_EQ(C.SerialOpenTimeout, std::chrono::seconds(180));
  EXPECT_EQ(C.Office.Timeout, std::chrono::seconds(120));
  EXPECT_EQ(C.Html.Timeout, std::chrono::seconds(60));
  EXPECT_EQ(C.Renderers.MemoryMiB, 1024);
  EXPECT_EQ(C.PageLimits.Lists, TPageLimits{}.Lists);
  EXPECT_EQ(C.PrintLimits.MaxCopies, TPrintLimits{}.MaxCopies);
  EXPECT_FALSE(C.ListenOnNetwork);
  // The usual port has its probe port; another port has none.
  EXPECT_EQ(C.ProbePort, 23444);
  EXPECT_EQ(ReadServiceConfig(nullptr, TPolicy{}, 24000).ProbePort, 0);
}

TEST(ServiceConfig, ThePolicyWinsOverTheUserAndBadValuesKeepTheDefault) {
  TScopedEnv NoProbe("ZELVIO_PROBE_PORT", nullptr);
  TTempDir Dir;
  TSettings Settings(Dir / "zelv.config");
  Settings.SetString("MaxPrintThreads", "7");
  Settings.SetString("MaxCopies", "12");
  Settings.SetString("SendTimeoutSeconds", "-5");
  Settings.SetString("ScanTimeoutSeconds", "soon");
  Settings.SetString("OfficeTimeoutSeconds", "30");
  Settings.SetString("HtmlTimeoutSeconds", "0");
  Settings.SetString("ExtraDevicePaths", "/dev/ttyFAKE0");
  Settings.SetBool("ListenOnNetwork", true);
  Settings.SetString("ProbePort", "24444");
  TPolicy Policy;
  Policy.Source = "policy.json";
  Policy.Limits["MaxCopies"] = 3;
  Policy.Limits["MaxPrintThreads"] = 0;  // not positive: the user's value
  // The policy does not set the converters' time-outs.
  Policy.Limits["OfficeTimeoutSeconds"] = 5;

  const TServiceConfig C = ReadServiceConfig(&Settings, Policy, 23443);
  EXPECT_EQ(C.PrintLimits.MaxCopies, 3);
  EXPECT_EQ(C.MaxPrintThreads, 7u);
  EXPECT_EQ(C.SendTimeout, std::chrono::seconds(30));
  EXPECT_EQ(C.ScanTimeout, std::chrono::seconds(120));
  EXPECT_EQ(C.Office.Timeout, std::chrono::seconds(30));
  EXPECT_EQ(C.Html.Timeout, std::chrono::seconds(60));
  EXPECT_EQ(C.ExtraDevicePaths, "/dev/ttyFAKE0");
  EXPECT_TRUE(C.ListenOnNetwork);
  EXPECT_EQ(C.ProbePort, 24444);

  // What the policy forbids is off whatever the user set.
  Policy.ForbidListenOnNetwork = true;
  Policy.ForbidPlainProbe = true;
  const TServiceConfig Forbidden = ReadServiceConfig(&Settings, Policy, 23443);
  EXPECT_FALSE(Forbidden.ListenOnNetwork);
  EXPECT_EQ(Forbidden.ProbePort, 0);
}

}  // namespace
}  // namespace zelvio::test
