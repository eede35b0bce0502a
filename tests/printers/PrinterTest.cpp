// The printer object on the private CUPS server: printers, selection,
// papers, bins, two-sided printing, resolution and documents.
#include <cairo.h>
#include <cups/cups.h>
#include <gtest/gtest.h>
#include <poppler.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "core/KorUtils.h"
#include "core/ScopeGuard.h"
#include "platform/linux/cups/CupsPrinter.h"
#include "printers/PrinterCanvas.h"
#include "support/CupsRig.h"
#include "support/TempDir.h"

namespace zelvio::test {
namespace {

// The process id keeps parallel test processes apart and the atomic counter keeps calls within one
// process apart, threads included: a first call with "raw" in process 4711 gives "raw_4711_1".
// Tests use the result for queue names and for job titles they later look up in a printer's spool.
std::string UniqueName(const std::string& Prefix) {
  static std::atomic<int> Counter{0};
  return Prefix + "_" + std::to_string(getpid()) + "_" + std::to_string(++Counter);
}

// Runs Body on a new thread whose libcups talks to the given server (libcups
// reads CUPS_SERVER and HOME once per thread).
template <typename F>
void OnThreadWithServer(const std::string& Server, F Body) {
  // Server and Body are captured by reference, which holds only because this function joins the
  // thread before it returns. An exception that leaves Body would end the whole process, and a
  // fatal assertion in Body leaves only Body.
  std::thread T([&] {
    // The server setting belongs to the calling thread, so it is made here, inside the new thread,
    // and before Body makes its first CUPS call.
    cupsSetServer(Server.c_str());
    Body();
  });
  T.join();
}

// A raw queue of its own for a test that changes a queue's state.
class TOwnQueue {
 public:
  // Name is initialized before the constructor's body runs, so the queue is created under its
  // final name. The destructor removes it even when a fatal assertion leaves the test early.
  TOwnQueue() : Name(UniqueName("Zelvio_Test")) { TCupsRig::Get().AddRawQueue(Name); }
  ~TOwnQueue() { TCupsRig::Get().RemoveQueue(Name); }
  const std::string Name;
};

// Only EPrinter is turned into text; other exceptions pass through and fail the test. The text for
// "nothing thrown" lets a missing exception show up as a plain mismatch in EXPECT_EQ.
template <typename F>
std::string ErrorOf(F Body) {
  try {
    Body();
  } catch (const EPrinter& E) {
    return E.what();
  }
  return "(no error)";
}

// Fixture for tests that need the private server: a skip in SetUp keeps the test body from running
// at all. Each test makes its own TCupsPrinter, so selections and settings don't carry over, but
// the rig's queues are shared, and a test that changes a queue's state has to use a TOwnQueue or
// put the state back.
class PrinterOnRig : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TCupsRig::Available())
      GTEST_SKIP() << "no private CUPS server (run the test through ctest)";
  }
  const TCupsRig& Rig() { return TCupsRig::Get(); }
};

TEST(PrinterWithoutPrinters, UsesTheBuiltInPapersAndRefusesSettings) {
  // No socket exists at this path, so the printer object finds no server and has to work with an
  // empty printer list.
  OnThreadWithServer("/nonexistent/zelvio/cups.sock", [] {
    TCupsPrinter P;
    EXPECT_EQ(P.Printers().Count(), 0);
    EXPECT_EQ(P.PrinterName(), "");
    EXPECT_EQ(P.PrinterIndex(), -1);
    EXPECT_EQ(P.XDPI(), 72);
    EXPECT_EQ(P.YDPI(), 72);
    EXPECT_EQ(P.PaperSize().SupportedPapers().Strings(),
              (std::vector<std::string>{"Letter", "A4", "Legal"}));
    EXPECT_EQ(P.PaperSize().PaperName(), "Letter");
    struct {
      const char* Name;
      int32_t W, H;
    } Cases[] = {{"Letter", 612, 792}, {"A4", 595, 842}, {"Legal", 612, 1008}};
    // At 72 dpi one pixel is one point, so A4 (210 x 297 mm) is 595.3 x 841.9, rounded to 595 x
    // 842. With no device there are no margins: the work rectangle is the whole sheet.
    for (const auto& C : Cases) {
      TPaperRect R = P.PaperSize().PaperRectOf(C.Name);
      EXPECT_EQ(R.PhysicalRect, (TRect{0, 0, C.W, C.H})) << C.Name;
      EXPECT_EQ(R.WorkRect, R.PhysicalRect) << C.Name;
    }
    P.PaperSize().SetPaperName("Legal");
    EXPECT_EQ(P.PaperSize().PaperName(), "Legal");
    EXPECT_EQ(P.PageWidth(), 0);
    // An unknown paper is refused by name, while settings that need a device fail with a message
    // about missing printers. The two messages for that, from SetCopies and SetPrinterIndex,
    // differ and both are fixed here.
    EXPECT_EQ(ErrorOf([&] { P.PaperSize().SetPaperName("A3"); }), "Paper \"A3\" not supported!");
    EXPECT_EQ(ErrorOf([&] { P.SetCopies(2); }), "No printers found.");
    EXPECT_EQ(ErrorOf([&] { P.SetPrinterIndex(0); }), "No printers defined!");
    EXPECT_TRUE(P.CanRenderCopies());
    EXPECT_FALSE(P.PrinterSupportsDuplex());
    P.SetRawMode(true);
    EXPECT_EQ(ErrorOf([&] { P.BeginDoc(); }), "Printer handle not defined");
    // A BeginDoc that throws must not leave the object in the printing state.
    EXPECT_FALSE(P.Printing());
  });
}

// The abstract printer's own checks, with a backend that only reports a
// resolution and an orientation.
class TBareBackend : public TPrinter {
 public:
  TPrinterOrientation Orient = orPortrait;

 protected:
  // The two resolutions differ on purpose, so that a calculation using the wrong axis gives a
  // wrong number in the test below.
  int32_t DoGetXDPI() override { return 72; }
  int32_t DoGetYDPI() override { return 144; }
  TPrinterOrientation DoGetOrientation() override { return Orient; }
  void DoSetOrientation(TPrinterOrientation V) override { Orient = V; }
};

// Runs TPrinter's state checks without any CUPS queue: what is refused outside a document, in or
// out of raw mode, and while a document is open. Then it checks how the built-in papers follow the
// two resolutions and the orientation.
TEST(PrinterBase, ChecksDocumentStateAndTurnsBuiltInPapersInLandscape) {
  TBareBackend P;
  EXPECT_EQ(ErrorOf([&] { P.EndDoc(); }), "Printer is not printing");
  EXPECT_EQ(ErrorOf([&] { P.NewPage(); }), "Printer is not printing");
  // Starts away from zero so that the test sees Write reset the count even though it throws.
  int32_t Written = 5;
  EXPECT_EQ(ErrorOf([&] { P.Write("x", 1, Written); }), "Printer is not in Raw Mode");
  EXPECT_EQ(Written, 0);
  P.SetRawMode(true);
  EXPECT_EQ(ErrorOf([&] { P.Canvas(); }), "Canvas not allowed in Raw Mode");
  // From here to EndDoc a document is open, and a second start, a change of mode or bin and a
  // refresh must each be refused.
  P.BeginDoc();
  EXPECT_EQ(ErrorOf([&] { P.BeginDoc(); }), "Printer is printing");
  EXPECT_EQ(ErrorOf([&] { P.SetRawMode(false); }), "Printer is printing");
  EXPECT_EQ(ErrorOf([&] { P.SetBinName("x"); }), "Printer is printing");
  EXPECT_EQ(ErrorOf([&] { P.Refresh(); }), "Printer is printing");
  P.EndDoc();

  // Possible only after EndDoc, since the mode can't change while printing.
  P.SetRawMode(false);
  // A4 is 595 x 842 points: the width stays 595 at 72 dpi and the height doubles to 1684 at 144
  // dpi.
  EXPECT_EQ(P.PaperSize().PaperRectOf("A4").PhysicalRect, (TRect{0, 0, 595, 1684}));
  P.SetOrientation(orLandscape);
  // Landscape exchanges the finished pixel sizes, giving 1684 x 595. It doesn't work them out
  // again for the turned sheet, which would give 842 x 1190.
  EXPECT_EQ(P.PaperSize().PaperRectOf("A4").PhysicalRect, (TRect{0, 0, 1684, 595}));
  EXPECT_EQ(P.PaperSize().PaperRectOf("A4").WorkRect, (TRect{0, 0, 1684, 595}));
}

TEST_F(PrinterOnRig, ListsTheDefaultPrinterFirstAndSelectsIt) {
  TCupsPrinter P;
  // The comparison is exact in content and order, so a queue left behind on the server would fail
  // it.
  EXPECT_EQ(P.Printers().Strings(),
            (std::vector<std::string>{Rig().Office(), Rig().Basic(), Rig().Raw()}));
  EXPECT_EQ(P.PrinterIndex(), 0);
  EXPECT_EQ(P.PrinterName(), Rig().DefaultQueue());
  // Names match without regard to letter case, and PrinterName then gives the queue's own
  // spelling, not the one asked for. Below, "*" stands for the default printer.
  P.SetPrinter(AsciiLower(Rig().Basic()));
  EXPECT_EQ(P.PrinterName(), Rig().Basic());
  P.SetPrinter("*");
  EXPECT_EQ(P.PrinterName(), Rig().Office());
  EXPECT_EQ(ErrorOf([&] { P.SetPrinter("No_Such_Printer"); }),
            "Printer \"No_Such_Printer\" doesn't exist.");
  // With three printers the valid indexes are 0 to 2, so Count() is the first one too high. The
  // low side is tried with -2, as -1 is what PrinterIndex reports when there is no printer.
  EXPECT_EQ(ErrorOf([&] { P.SetPrinterIndex(P.Printers().Count()); }),
            "Printer index out of range!");
  EXPECT_EQ(ErrorOf([&] { P.SetPrinterIndex(-2); }), "Printer index out of range!");
  P.SetPrinterIndex(P.Printers().IndexOf(Rig().Raw()));
  EXPECT_EQ(P.PrinterName(), Rig().Raw());
}

TEST_F(PrinterOnRig, KeepsSettingsForTheSamePrinterAndFetchesThemAgainOnANewSelection) {
  TCupsPrinter P;
  P.SetPrinter(Rig().Office());
  P.SetCopies(3);
  P.PaperSize().SetPaperName("Legal");
  // Selecting the printer that is already selected must not reset anything; only the detour over
  // another printer below brings back the queue's defaults.
  P.SetPrinter(Rig().Office());
  EXPECT_EQ(P.Copies(), 3);
  EXPECT_EQ(P.PaperSize().PaperName(), "Legal");
  P.SetPrinter(Rig().Basic());
  P.SetPrinter(Rig().Office());
  EXPECT_EQ(P.Copies(), 1);
  EXPECT_EQ(P.PaperSize().PaperName(), "Letter");
  // Zero copies is not stored: the count still reads 1 and no error is thrown.
  P.SetCopies(0);
  EXPECT_EQ(P.Copies(), 1);
}

TEST_F(PrinterOnRig, ForgetsAVanishedPrinterOnRefreshAndPrintsOnTheDefaultNext) {
  TOwnQueue Queue;
  TCupsPrinter P;
  P.SetPrinter(Queue.Name);
  // Deleted while selected, so P still holds the name until Refresh reads the list again. The
  // destructor of Queue later asks for the same removal a second time.
  Rig().RemoveQueue(Queue.Name);
  P.Refresh();
  EXPECT_EQ(P.Printers().IndexOf(Queue.Name), -1);
  // An unknown name normally throws "doesn't exist". The name of a printer that vanished while
  // selected is accepted instead and leads to the default printer, so a program that keeps asking
  // for its old printer can go on.
  EXPECT_NO_THROW(P.SetPrinter(Queue.Name));
  EXPECT_EQ(P.PrinterName(), Rig().Office());
}

TEST_F(PrinterOnRig, ReportsPapersWithFamiliarNamesAndRectanglesFromTheMedia) {
  TCupsPrinter P;
  P.SetPrinter(Rig().Office());
  ASSERT_EQ(P.XDPI(), 600);
  ASSERT_EQ(P.YDPI(), 600);
  auto Papers = P.PaperSize().SupportedPapers().Strings();
  // Only a few names are looked for, so the queue may offer further papers without failing the
  // test.
  for (const char* Name : {"Letter", "A4", "Legal", "Env10", "EnvDL"})
    EXPECT_NE(std::find(Papers.begin(), Papers.end(), Name), Papers.end()) << Name;
  EXPECT_EQ(P.PaperSize().DefaultPaperName(), "Letter");
  // A4 is 210 x 297 mm, margins 3.4 mm left and right, 6.35 mm top and
  // bottom: at 600 dpi 4961 x 7016 pixels, margins 80 and 150.
  TPaperRect A4 = P.PaperSize().PaperRectOf("A4");
  EXPECT_EQ(A4.PhysicalRect, (TRect{0, 0, 4961, 7016}));
  EXPECT_EQ(A4.WorkRect, (TRect{80, 150, 4880, 6866}));
  EXPECT_EQ(P.PaperSize().PaperRectOf("Letter").WorkRect,
            (TRect{150, 150, 5100 - 150, 6600 - 150}));
  // The sheet's sides are exchanged, 4961 x 7016 becoming 7016 x 4961. Portrait is set again
  // before the page size is read, because PageWidth and PageHeight follow the orientation.
  P.SetOrientation(orLandscape);
  EXPECT_EQ(P.PaperSize().PaperRectOf("A4").PhysicalRect, (TRect{0, 0, 7016, 4961}));
  P.SetOrientation(orPortrait);
  P.PaperSize().SetPaperName("A4");
  // The page size is that of the printable area, not of the sheet: 4800 x 6716 pixels here.
  EXPECT_EQ(P.PageWidth(), 4880 - 80);
  EXPECT_EQ(P.PageHeight(), 6866 - 150);

  P.SetPrinter(Rig().Basic());
  // At 300 dpi A4 is 210 / 25.4 * 300 = 2480 pixels wide and 3508 high, the numbers used for its
  // rectangle below.
  EXPECT_EQ(P.XDPI(), 300);
  // In the printer's own order (media-supported), not libcups's size order.
  EXPECT_EQ(P.PaperSize().SupportedPapers().Strings(), (std::vector<std::string>{"A4", "A5"}));
  // Its default paper is its media-default, not the locale's.
  EXPECT_EQ(P.PaperSize().DefaultPaperName(), "A4");
  // 12.7 mm top and bottom, 6.35 mm left and right at 300 dpi.
  EXPECT_EQ(P.PaperSize().PaperRectOf("A4").WorkRect, (TRect{75, 150, 2480 - 75, 3508 - 150}));

  // Raw mode drops the device's measures: the resolution falls back to 72, and even a paper the
  // printer supports has no rectangle.
  P.SetRawMode(true);
  EXPECT_EQ(P.XDPI(), 72);
  EXPECT_EQ(ErrorOf([&] { P.PaperSize().PaperRectOf("A4"); }),
            "The paper \"A4\" has no defined rectangle!");
}

TEST_F(PrinterOnRig, ListsBinsByReadableNameAndIgnoresUnknownOnes) {
  TCupsPrinter P;
  P.SetPrinter(Rig().Office());
  auto Bins = P.SupportedBins().Strings();
  ASSERT_EQ(Bins.size(), 4u);
  EXPECT_EQ(Bins, (std::vector<std::string>{"Automatic", "Main", "Manual", "Bypass Tray"}));
  std::vector<std::string> Warnings;
  // Connected before the first SetBinName, so the exact comparison of Warnings also shows that a
  // valid bin gives no warning.
  P.OnDebugOutput = [&](const std::string& Line) { Warnings.push_back(Line); };
  P.SetBinName(Bins[2]);
  EXPECT_EQ(P.BinName(), Bins[2]);
  // An unknown bin is not an error, unlike an unknown paper: it leaves the earlier choice in place
  // and writes one warning.
  P.SetBinName("Drawer 9");
  EXPECT_EQ(P.BinName(), Bins[2]);
  EXPECT_EQ(Warnings, (std::vector<std::string>{"Warning: bin Drawer 9 is not allowed"}));

  // Selecting a printer without bins clears both the list and the bin chosen on the previous
  // printer.
  P.SetPrinter(Rig().Basic());
  EXPECT_TRUE(P.SupportedBins().Empty());
  EXPECT_EQ(P.BinName(), "");
}

TEST(CanvasText, FollowsTheHorizontalResolutionWhenItDiffersFromTheVertical) {
  TPrinter Owner;
  TPrinterCanvas Square(Owner), Wide(Owner);
  Square.SetFontResolution(300);
  Wide.SetFontResolution(300);
  Wide.SetFontXResolution(600);
  // Doubling only the horizontal resolution must double the width and leave the height alone. The
  // two pixels of tolerance below take up the rounding of glyph widths.
  const TTextSize S = Square.TextExtent("Zelvio prints"), W = Wide.TextExtent("Zelvio prints");
  EXPECT_EQ(W.Height, S.Height);
  EXPECT_NEAR(W.Width, 2 * S.Width, 2);
}

TEST(DuplexMapping, ExchangesLongAndShortEdgeInLandscape) {
  struct {
    TDuplexOption Option;
    bool Landscape;
    int Device;
  } Cases[] = {{doSimplex, false, 1},         {doSimplex, true, 1},
               {doDuplexLongEdge, false, 2},  {doDuplexLongEdge, true, 3},
               {doDuplexShortEdge, false, 3}, {doDuplexShortEdge, true, 2}};
  // Each row is checked in both directions, so the two functions stay inverses of each other. In
  // portrait, long edge is 2 and short edge 3; landscape exchanges them, and simplex is 1 either
  // way.
  for (const auto& C : Cases) {
    EXPECT_EQ(DuplexToDevice(C.Option, C.Landscape), C.Device);
    EXPECT_EQ(DuplexFromDevice(C.Device, C.Landscape), C.Option);
  }
  // Device values outside 1 to 3 read as simplex.
  EXPECT_EQ(DuplexFromDevice(0, false), doSimplex);
  EXPECT_EQ(DuplexFromDevice(7, true), doSimplex);
}

TEST_F(PrinterOnRig, MapsDuplexOntoSidesWithTheOrientationOfTheMoment) {
  TCupsPrinter P;
  P.SetPrinter(Rig().Office());
  EXPECT_TRUE(P.PrinterSupportsDuplex());
  EXPECT_EQ(P.DefaultDuplex(), doSimplex);
  P.SetOrientation(orLandscape);
  // Long edge in landscape is stored as device value 3. After the turn to portrait the same 3
  // reads as short edge, so a caller who wants long edge on the new orientation has to set it
  // again.
  P.SetDuplex(doDuplexLongEdge);
  EXPECT_EQ(P.Duplex(), doDuplexLongEdge);
  P.SetOrientation(orPortrait);  // the stored value stays
  EXPECT_EQ(P.Duplex(), doDuplexShortEdge);
  // doDefault is resolved when read: Duplex gives the queue's own default, simplex here, and not
  // doDefault.
  P.SetDuplex(doDefault);
  EXPECT_EQ(P.Duplex(), doSimplex);

  P.SetPrinter(Rig().Basic());
  EXPECT_FALSE(P.PrinterSupportsDuplex());
}

TEST_F(PrinterOnRig, ReportsStateTypeAndCopies) {
  // A queue of its own: other tests print on the rig's queues meanwhile.
  TOwnQueue Queue;
  TCupsPrinter P;
  P.SetPrinter(Rig().Office());
  EXPECT_EQ(P.PrinterType(), ptLocal);
  EXPECT_TRUE(P.CanRenderCopies());
  P.SetPrinter(Queue.Name);
  EXPECT_EQ(P.PrinterState(), stReady);
  EXPECT_TRUE(P.CanPrint());
  // The queue is stopped behind the object's back. The next PrinterState and CanPrint must show it
  // without a Refresh or a new selection.
  Rig().Run("cupsdisable '" + Queue.Name + "'");
  EXPECT_EQ(P.PrinterState(), stStopped);
  EXPECT_FALSE(P.CanPrint());
}

TEST_F(PrinterOnRig, SendsRawBytesUnchangedAndReturnsTheJobId) {
  TCupsPrinter P;
  P.SetPrinter(Rig().Raw());
  P.SetRawMode(true);
  P.Title = UniqueName("raw");
  // Taken before printing, so that the search below looks only at files that appeared since.
  auto Before = Rig().RawOutputFiles();
  std::string Bytes;
  // 7 and 256 have no common factor, so each run of 256 bytes holds every byte value once, zero
  // and control characters included. A filter that changed or dropped one of them would be
  // noticed.
  for (int I = 0; I < 3000; ++I) Bytes += static_cast<char>(I * 7 % 256);
  // The length is given because the text contains a zero byte, at which a plain string constructor
  // would stop. The total is 3008 bytes, sent in pieces of 1024, 1024 and 960.
  Bytes += std::string("\x1b@\r\n\0end", 8);
  P.BeginDoc();
  for (size_t Off = 0; Off < Bytes.size(); Off += 1024) {
    int32_t Written = 0;
    int32_t Chunk = static_cast<int32_t>(std::min<size_t>(1024, Bytes.size() - Off));
    ASSERT_TRUE(P.Write(Bytes.data() + Off, Chunk, Written));
    EXPECT_EQ(Written, Chunk);
  }
  int32_t Id = P.EndDoc();
  ASSERT_GT(Id, 0);
  EXPECT_EQ(WaitForJobEnd(Id), IPP_JSTATE_COMPLETED);
  std::string Output;
  // Waits up to about 5 seconds (100 tries, 50 ms apart) for the output. Comparing the whole
  // content passes over half-written files and those of other jobs on this shared queue.
  for (int Try = 0; Try < 100 && Output.empty(); ++Try) {
    for (const auto& File : Rig().RawOutputFiles())
      if (std::find(Before.begin(), Before.end(), File) == Before.end() && ReadFile(File) == Bytes)
        Output = File;
    if (Output.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(Output.empty()) << "the raw queue's output never matched the bytes sent";
}

TEST_F(PrinterOnRig, GivesZeroForARefusedDocumentAndNeedsANewSelectionAfterIt) {
  TOwnQueue Queue;
  Rig().Run("cupsreject '" + Queue.Name + "'");
  TCupsPrinter P;
  P.SetPrinter(Queue.Name);
  P.SetRawMode(true);
  // Starting a document succeeds even though the queue rejects jobs; the refusal shows in the
  // first Write, as false with a count of zero, and in EndDoc's 0, without an exception.
  P.BeginDoc();
  int32_t Written = 1;
  EXPECT_FALSE(P.Write("abc", 3, Written));
  EXPECT_EQ(Written, 0);
  EXPECT_EQ(P.EndDoc(), 0);
  EXPECT_EQ(ErrorOf([&] { P.BeginDoc(); }), "Printer handle not defined");
  Rig().Run("cupsaccept '" + Queue.Name + "'");
  // Selecting the same printer again keeps what the object has, so the test goes through another
  // printer to make the next selection a new one.
  P.SetPrinter(Rig().Office());
  P.SetPrinter(Queue.Name);
  P.BeginDoc();
  EXPECT_TRUE(P.Write("abc", 3, Written));
  EXPECT_GT(P.EndDoc(), 0);
}

TEST_F(PrinterOnRig, ARefusedDrawnDocumentLeavesTheSelectionAndItsSettingsAsTheyWere) {
  TCupsPrinter P;
  P.SetPrinter(Rig().Office());
  P.PaperSize().SetPaperName("A4");
  const std::string Manual = P.SupportedBins()[2];
  P.SetBinName(Manual);
  // Noted before the refusal, to compare with what the object reports after it.
  const int32_t Dpi = P.XDPI(), Width = P.PageWidth();
  ASSERT_EQ(Rig().Run("cupsreject '" + Rig().Office() + "'"), 0);
  // The office queue is shared, so it must accept jobs again however this test ends, also when a
  // fatal assertion returns early.
  const TScopeGuard Accept([&R = Rig()] { R.Run("cupsaccept '" + R.Office() + "'"); });
  // For a drawn document neither BeginDoc nor drawing reports the refusal; it comes out only as
  // EndDoc's 0.
  P.BeginDoc();
  P.Canvas().TextOut(10, 10, "refused");
  EXPECT_EQ(P.EndDoc(), 0);

  EXPECT_EQ(P.PrinterName(), Rig().Office());
  EXPECT_EQ(P.XDPI(), Dpi);
  EXPECT_EQ(P.PageWidth(), Width);
  EXPECT_EQ(P.SupportedBins().Count(), 4);
  EXPECT_EQ(P.BinName(), Manual);
  EXPECT_EQ(P.PaperSize().PaperName(), "A4");
  // The next document still needs a new selection.
  EXPECT_EQ(ErrorOf([&] { P.BeginDoc(); }), "Printer handle not defined");
}

TEST_F(PrinterOnRig, AbortCancelsTheJobAndStillReturnsItsId) {
  TOwnQueue Queue;
  TCupsPrinter P;
  P.SetPrinter(Queue.Name);
  P.SetRawMode(true);
  P.BeginDoc();
  int32_t Written = 0;
  // Some data has to go out before the abort, so that there is a job to cancel and an id to
  // return.
  ASSERT_TRUE(P.Write("partial", 7, Written));
  int32_t Id = P.Abort();
  EXPECT_GT(Id, 0);
  EXPECT_FALSE(P.Printing());
  EXPECT_EQ(WaitForJobEnd(Id), IPP_JSTATE_CANCELED);
  // The printer object goes on printing after an abort.
  P.BeginDoc();
  ASSERT_TRUE(P.Write("whole", 5, Written));
  int32_t Next = P.EndDoc();
  // CUPS numbers its jobs upwards, so a larger id shows that this is a new job and not the
  // canceled one.
  EXPECT_GT(Next, Id);
  EXPECT_EQ(WaitForJobEnd(Next), IPP_JSTATE_COMPLETED);
}

std::string PageText(PopplerPage* Page) {
  char* Text = poppler_page_get_text(Page);
  // Poppler may give null, from which a std::string can't be made. The text belongs to the caller
  // and is freed once copied; g_free accepts null.
  std::string Result = Text != nullptr ? Text : "";
  g_free(Text);
  return Result;
}

TEST_F(PrinterOnRig, DrawsCanvasPagesIntoAPdfWithTheJobOptions) {
  TCupsPrinter P;
  P.SetPrinter(Rig().Office());
  P.Title = UniqueName("canvas");
  P.PaperSize().SetPaperName("A4");
  P.SetCopies(2);
  P.SetDuplex(doDuplexLongEdge);
  std::string Manual = P.SupportedBins()[2];
  // Paper, copies, duplex and bin are all chosen before BeginDoc, as a setter such as SetBinName
  // throws while a document is open. The orientation is the exception and is changed between pages
  // below.
  P.SetBinName(Manual);

  cairo_surface_t* Picture = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 4, 4);
  cairo_t* Paint = cairo_create(Picture);
  cairo_set_source_rgb(Paint, 1, 0, 0);
  cairo_paint(Paint);
  cairo_destroy(Paint);

  P.BeginDoc();
  TPrinterCanvas& C = P.Canvas();
  EXPECT_EQ(C.FontResolution(), 600);
  TCanvasFont Font;
  Font.Name = "DejaVu Sans";
  Font.Size = 12;
  Font.Bold = true;
  Font.Underline = true;
  C.SetFont(Font);
  // 12 points at 600 dpi is 100 pixels: a line is a little more than that.
  EXPECT_GT(C.TextHeight("Hg"), 100);
  EXPECT_LT(C.TextHeight("Hg"), 200);
  EXPECT_GT(C.TextWidth("First page"), C.TextWidth("First"));
  C.TextOut(0, 0, "First page");
  // The target is in device pixels: at 600 dpi this is 2 x 1 inches, placed one inch from the left
  // and top of the printable area.
  C.StretchDraw(TRect{600, 600, 1800, 1200}, Picture);
  EXPECT_NE(C.Handle(), nullptr);
  P.NewPage();
  // The second page has already begun and stays portrait; the NewPage after it makes the third one
  // landscape.
  P.SetOrientation(orLandscape);  // from the next page on
  C.TextOut(300, 300, "Second page");
  P.NewPage();
  C.TextOut(300, 300, "Third page");
  int32_t Id = P.EndDoc();
  cairo_surface_destroy(Picture);
  ASSERT_GT(Id, 0);
  // The canvas reference is still there after EndDoc, but drawing on it is refused like other
  // calls outside a document.
  EXPECT_EQ(ErrorOf([&] { C.TextOut(0, 0, "late"); }), "Printer is not printing");

  ipp_t* Attrs = JobAttributes(Id);
  ASSERT_NE(Attrs, nullptr);
  ipp_attribute_t* Copies = ippFindAttribute(Attrs, "copies", IPP_TAG_INTEGER);
  ipp_attribute_t* Sides = ippFindAttribute(Attrs, "sides", IPP_TAG_KEYWORD);
  ipp_attribute_t* MediaCol = ippFindAttribute(Attrs, "media-col", IPP_TAG_BEGIN_COLLECTION);
  ASSERT_NE(Copies, nullptr);
  ASSERT_NE(Sides, nullptr);
  ASSERT_NE(MediaCol, nullptr);
  EXPECT_EQ(ippGetInteger(Copies, 0), 2);
  EXPECT_STREQ(ippGetString(Sides, 0, nullptr), "two-sided-long-edge");
  // The bin travels inside the media-col collection, as the printer's keyword "manual" and not as
  // the readable name given to SetBinName.
  ipp_attribute_t* Source =
      ippFindAttribute(ippGetCollection(MediaCol, 0), "media-source", IPP_TAG_KEYWORD);
  ASSERT_NE(Source, nullptr);
  EXPECT_STREQ(ippGetString(Source, 0, nullptr), "manual");
  // Frees the attributes found above as well, so their values have to be read before this.
  ippDelete(Attrs);

  EXPECT_EQ(WaitForJobEnd(Id), IPP_JSTATE_COMPLETED);
  std::string Kept;
  // The kept file may appear some time after the job's end, so it is looked for by its unique
  // title for up to about 5 seconds.
  for (int Try = 0; Try < 100 && Kept.empty(); ++Try) {
    Kept = Rig().KeptDocument(Rig().OfficeSpool(), P.Title);
    if (Kept.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(Kept.empty());
  GError* Error = nullptr;
  std::string Uri = "file://" + Kept;
  PopplerDocument* Doc = poppler_document_new_from_file(Uri.c_str(), nullptr, &Error);
  ASSERT_NE(Doc, nullptr) << (Error != nullptr ? Error->message : "");
  // Three pages, not six: the two copies are asked for by the job's "copies" attribute and not by
  // repeating pages in the PDF.
  ASSERT_EQ(poppler_document_get_n_pages(Doc), 3);
  PopplerPage* First = poppler_document_get_page(Doc, 0);
  double W = 0, H = 0;
  poppler_page_get_size(First, &W, &H);
  EXPECT_NEAR(W, 595.3, 0.5);
  EXPECT_NEAR(H, 841.9, 0.5);
  EXPECT_NE(PageText(First).find("First page"), std::string::npos);
  // The text's top-left corner is the printable area's: 3.4 mm (9.6 points)
  // from the left, 6.35 mm (18 points) from the top.
  GList* Found = poppler_page_find_text(First, "First");
  ASSERT_NE(Found, nullptr);
  auto* R = static_cast<PopplerRectangle*>(Found->data);
  EXPECT_NEAR(R->x1, 9.6, 2);
  EXPECT_NEAR(H - R->y2, 18, 6);  // poppler's y runs upwards
  g_list_free_full(Found, reinterpret_cast<GDestroyNotify>(poppler_rectangle_free));
  g_object_unref(First);
  // The page after the orientation changed is landscape; the printer got it
  // turned onto its A4 sheet, so its line of text runs upwards.
  PopplerPage* Third = poppler_document_get_page(Doc, 2);
  EXPECT_NE(PageText(Third).find("Third page"), std::string::npos);
  GList* Turned = poppler_page_find_text(Third, "Third");
  ASSERT_NE(Turned, nullptr);
  auto* T = static_cast<PopplerRectangle*>(Turned->data);
  // An upright word is wider than it is high. Here the box must be higher than wide, which shows
  // the text was turned.
  EXPECT_GT(std::abs(T->y2 - T->y1), std::abs(T->x2 - T->x1));
  g_list_free_full(Turned, reinterpret_cast<GDestroyNotify>(poppler_rectangle_free));
  g_object_unref(Third);
  g_object_unref(Doc);
}

TEST_F(PrinterOnRig, PrintsADrawnJobOnAPrinterWithoutMediaCol) {
  // The basic printer takes neither media nor media-col (CUPS turns media
  // into media-col for it), nor sides or copies: on its default paper the
  // job must name none of them.
  TCupsPrinter P;
  P.SetPrinter(Rig().Basic());
  P.Title = UniqueName("basic-canvas");
  // The paper is left at the default on purpose, since the case tested is a job that has no media
  // to name.
  EXPECT_EQ(P.PaperSize().PaperName(), "A4");
  P.BeginDoc();
  P.Canvas().TextOut(100, 100, "On the basic printer");
  const int32_t Id = P.EndDoc();
  ASSERT_GT(Id, 0);
  EXPECT_EQ(WaitForJobEnd(Id), IPP_JSTATE_COMPLETED);
  std::string Kept;
  for (int Try = 0; Try < 100 && Kept.empty(); ++Try) {
    Kept = Rig().KeptDocument(Rig().BasicSpool(), P.Title);
    if (Kept.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(Kept.empty()) << "the printer never got the document";
}

// The share of pixels in a region of a rendered page that are neither
// (nearly) black nor (nearly) white.
double GreyShare(PopplerPage* Page, double Scale, int X0, int Y0, int X1, int Y1) {
  double W = 0, H = 0;
  poppler_page_get_size(Page, &W, &H);
  cairo_surface_t* Image = cairo_image_surface_create(
      CAIRO_FORMAT_RGB24, static_cast<int>(W * Scale), static_cast<int>(H * Scale));
  cairo_t* Cr = cairo_create(Image);
  // A new cairo image starts out black, and a PDF page does not paint its own paper, so white is
  // laid down before rendering.
  cairo_set_source_rgb(Cr, 1, 1, 1);
  cairo_paint(Cr);
  cairo_scale(Cr, Scale, Scale);
  poppler_page_render(Page, Cr);
  cairo_destroy(Cr);
  // Cairo may hold back drawing; the pixels can be read directly only after a flush.
  cairo_surface_flush(Image);
  const unsigned char* Data = cairo_image_surface_get_data(Image);
  const int Stride = cairo_image_surface_get_stride(Image);
  int Grey = 0, All = 0;
  for (int Y = Y0; Y < Y1; ++Y)
    for (int X = X0; X < X1; ++X) {
      // A pixel takes four bytes and on a little-endian machine the second is green. One channel
      // is enough for pictures in black and white. The caller's region must lie inside the image;
      // its right and lower bounds are not included.
      const int Green = Data[Y * Stride + X * 4 + 1];
      // Counts values from 41 to 214, which leaves room for slightly uneven black and white.
      Grey += Green > 40 && Green < 215;
      ++All;
    }
  cairo_surface_destroy(Image);
  return All > 0 ? static_cast<double>(Grey) / All : 0;
}

TEST_F(PrinterOnRig, EnlargesAPictureWithSharpEdges) {
  TCupsPrinter P;
  P.SetPrinter(Rig().Office());
  P.Title = UniqueName("sharp");
  // A 2 x 2 checkerboard, enlarged to 2 x 2 inches.
  cairo_surface_t* Picture = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 2, 2);
  // Direct access to a surface's pixels needs a flush before it and cairo_surface_mark_dirty after
  // it, or cairo may go on with stale content.
  cairo_surface_flush(Picture);
  auto* Pixels = reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(Picture));
  // Cairo gives the stride in bytes; divided by 4 it counts 32-bit pixels, so Pixels[Stride] is
  // the first pixel of the second row.
  const int Stride = cairo_image_surface_get_stride(Picture) / 4;
  Pixels[0] = 0x000000, Pixels[1] = 0xFFFFFF, Pixels[Stride] = 0xFFFFFF, Pixels[Stride + 1] = 0;
  cairo_surface_mark_dirty(Picture);
  P.BeginDoc();
  P.Canvas().StretchDraw(TRect{0, 0, 1200, 1200}, Picture);
  const int32_t Id = P.EndDoc();
  cairo_surface_destroy(Picture);
  ASSERT_GT(Id, 0);
  ASSERT_EQ(WaitForJobEnd(Id), IPP_JSTATE_COMPLETED);
  std::string Kept;
  for (int Try = 0; Try < 100 && Kept.empty(); ++Try) {
    Kept = Rig().KeptDocument(Rig().OfficeSpool(), P.Title);
    if (Kept.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(Kept.empty());
  PopplerDocument* Doc =
      poppler_document_new_from_file(("file://" + Kept).c_str(), nullptr, nullptr);
  ASSERT_NE(Doc, nullptr);
  PopplerPage* Page = poppler_document_get_page(Doc, 0);
  // At 144 dpi the picture covers 288 x 288 pixels from the printable
  // area's corner (about 20 x 36 pixels in); inside it, blocks of pure black
  // and white, where a smoothed picture is grey across the middle.
  EXPECT_LT(GreyShare(Page, 2, 40, 56, 40 + 240, 56 + 240), 0.02);
  g_object_unref(Page);
  g_object_unref(Doc);
}

TEST_F(PrinterOnRig, MakesAPrinterTheUsersDefault) {
  TTempDir Home;
  // Set before the thread below starts, because its libcups reads HOME when first used. The
  // default is then written under the temporary directory and not into the real user's settings.
  TScopedEnv SetHome("HOME", Home.Path().c_str());
  std::string Server = std::getenv("CUPS_SERVER");
  OnThreadWithServer(Server, [&] {
    TCupsPrinter P;
    // An unknown name gives false, and the file check at the end shows that it leaves no entry
    // behind.
    EXPECT_FALSE(P.SetDefaultPrinterByProfile("No_Such_Printer"));
    EXPECT_TRUE(P.SetDefaultPrinterByProfile(Rig().Basic()));
    EXPECT_TRUE(P.SetDefaultPrinterByProfile(Rig().Raw()));
    // A second object reads the printers anew, so it shows that the stored default is used for
    // both the order of the list and the first selection.
    TCupsPrinter Fresh;
    EXPECT_EQ(Fresh.Printers()[0], Rig().Raw());
    EXPECT_EQ(Fresh.PrinterName(), Rig().Raw());
  });
  // Read after the thread has been joined, so the file is complete. Choosing the raw queue turned
  // the earlier "Default" line of the basic one into "Dest", leaving a single default.
  EXPECT_EQ(ReadFile(Home / ".cups/lpoptions"),
            "Dest " + Rig().Basic() + "\nDefault " + Rig().Raw() + "\n");
}

}  // namespace
}  // namespace zelvio::test
