// The one mapping from a queue's IPP attributes to the printer record, fed
// with IPP responses built here (no cupsd): resolutions are rounded once, the
// default printer is the user's default, the queued jobs are counted.
#include <gtest/gtest.h>

#include "platform/linux/cups/CupsPrinterRecord.h"

namespace zelvio::test {
namespace {

// A CUPS-Get-Printers style response with one printer group per entry.
struct TPrinterGroup {
  const char* Name;
  int Resolution;
  ipp_res_t Units;
  int Queued;
};

ipp_t* Response(std::initializer_list<TPrinterGroup> Groups) {
  ipp_t* R = ippNew();
  bool First = true;
  for (const auto& G : Groups) {
    if (!First) ippAddSeparator(R);
    First = false;
    ippAddString(R, IPP_TAG_PRINTER, IPP_TAG_NAME, "printer-name", nullptr, G.Name);
    ippAddResolution(R, IPP_TAG_PRINTER, "printer-resolution-default", G.Units, G.Resolution,
                     G.Resolution);
    ippAddInteger(R, IPP_TAG_PRINTER, IPP_TAG_INTEGER, "queued-job-count", G.Queued);
    ippAddInteger(R, IPP_TAG_PRINTER, IPP_TAG_ENUM, "printer-state", IPP_PSTATE_IDLE);
    ippAddBoolean(R, IPP_TAG_PRINTER, "printer-is-accepting-jobs", 0);
  }
  return R;
}

TEST(PrinterRecordFromIpp, RoundsResolutionsOnceAndTakesTheUsersDefault) {
  struct {
    int Value;
    ipp_res_t Units;
    uint32_t Dpi;
  } Cases[] = {
      {600, IPP_RES_PER_INCH, 600},
      {118, IPP_RES_PER_CM, 300},  // 299.72: rounded, not cut to 299
      {236, IPP_RES_PER_CM, 599},  // 599.44
      {47, IPP_RES_PER_CM, 119},   // 119.38: to the nearest, not up
  };
  for (const auto& C : Cases) {
    ipp_t* R = Response({{"Second", C.Value, C.Units, 2}, {"Mine", 300, IPP_RES_PER_INCH, 0}});
    const auto Queues = QueuesFromResponse(R, {"mine", "host"});
    ippDelete(R);
    ASSERT_EQ(Queues.size(), 2u);
    const auto& Rec = Queues[0].Record;
    EXPECT_EQ(Rec.HorizontalResolution.Value(), C.Dpi) << C.Value;
    EXPECT_EQ(Rec.VerticalResolution.Value(), C.Dpi) << C.Value;
    EXPECT_EQ(Rec.JobCountSinceLastReset.Value(), 2u);
    EXPECT_FALSE(Rec.Default.Value());
    EXPECT_FALSE(Queues[0].Accepting);
    EXPECT_EQ(Queues[0].State, IPP_PSTATE_IDLE);
    // The user's default, matched without regard to letter case.
    EXPECT_TRUE(Queues[1].Record.Default.Value());
    EXPECT_EQ(Queues[1].Record.Attributes.Value() & 0x4, 0x4u);
    EXPECT_EQ(Queues[1].Record.SystemName.Value(), "host");
  }
}

}  // namespace
}  // namespace zelvio::test
