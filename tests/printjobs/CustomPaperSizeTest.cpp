// Custom paper names and the manual duplex box.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <locale>
#include <thread>

#include "printjobs/CustomPaperSize.h"
#include "printjobs/DuplexUtil.h"
#include "support/MainLoopThread.h"
#include "support/ManualUi.h"

using namespace zelvio;
using namespace zelvio::test;

namespace {

// Checks how custom paper names are parsed and converted between units, and how the manual duplex
// message is shown. The paper tests build TCustomPaperSize from a name and read back its sides and
// unit, once under a locale with a decimal comma. The duplex test calls ShowDuplexMessage on a
// second thread while the test thread plays the user, so it has to wait for the box before
// answering it.
TEST(CustomPaperSizeTest, ReadsNamesThatMatchAndRefusesOthers) {
  const struct {
    const char* Name;
    bool Custom;
    double Width, Height;
    TPaperUnit Unit;
  } Cases[] = {
      {"Custom.4x6", true, 4, 6, puInch},
      {"Custom.100x150mm", true, 100, 150, puMillimeter},
      {"Custom.10.5x29.7cm", true, 10.5, 29.7, puCentimeter},
      {"Custom.8.5x11in", true, 8.5, 11, puInch},
      {"Custom.0x6", true, 0, 6, puInch},
      {"custom.4x6", false, 0, 0, puInch},
      {"Custom.4X6", false, 0, 0, puInch},
      {"Custom.4x6 mm", false, 0, 0, puInch},
      {"Custom.288x432pt", true, 288, 432, puPoint},
      {"Custom.4x6px", false, 0, 0, puInch},
      {"Custom.4.x6", false, 0, 0, puInch},
      {"Custom.,5x6", false, 0, 0, puInch},
      {"Custom.4x6mmx", false, 0, 0, puInch},
      {"xCustom.4x6", false, 0, 0, puInch},
      {"A4", false, 0, 0, puInch},
      {"", false, 0, 0, puInch},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    EXPECT_EQ(IsCustomPaperName(Case.Name), Case.Custom);
    if (!Case.Custom) {
      try {
        TCustomPaperSize Paper(Case.Name);
        ADD_FAILURE() << "parsed";
      } catch (const std::runtime_error& E) {
        EXPECT_STREQ(E.what(), "Invalid custom paper format");
      }
      continue;
    }
    const TCustomPaperSize Paper(Case.Name);
    EXPECT_DOUBLE_EQ(Paper.Width(), Case.Width);
    EXPECT_DOUBLE_EQ(Paper.Height(), Case.Height);
    EXPECT_EQ(Paper.Unit(), Case.Unit);
    // A zero side still parses, as in Custom.0x6, but such a paper does not count as in use; both
    // sides must be non-zero.
    EXPECT_EQ(Paper.InUse(), Case.Width != 0 && Case.Height != 0);
  }
}

// A decimal comma, as many languages write numbers.
struct TCommaPoint : std::numpunct<char> {
  char do_decimal_point() const override { return ','; }
};

TEST(CustomPaperSizeTest, ReadsThePointWhateverTheLocale) {
  // The locale owns the facet and deletes it. A locale built around a facet has no name, so making
  // it global cannot be relied on to switch the C locale, which the loop below does separately.
  const std::locale Old = std::locale::global(std::locale(std::locale::classic(), new TCommaPoint));
  // The C locale too, where the machine has one with a comma.
  for (const char* Name : {"de_DE.UTF-8", "fr_FR.UTF-8", "ru_RU.UTF-8"})
    if (std::setlocale(LC_NUMERIC, Name) != nullptr) break;
  const TCustomPaperSize Paper("Custom.10.5x29.7cm");
  std::setlocale(LC_NUMERIC, "C");
  std::locale::global(Old);
  EXPECT_DOUBLE_EQ(Paper.Width(), 10.5);
  EXPECT_DOUBLE_EQ(Paper.Height(), 29.7);
}

TEST(CustomPaperSizeTest, ConvertsBetweenUnits) {
  TCustomPaperSize Paper("Custom.100x150mm");
  Paper.ConvertTo(puInch);
  EXPECT_NEAR(Paper.Width(), 3.93700787, 1e-8);
  EXPECT_NEAR(Paper.Height(), 5.90551181, 1e-8);
  EXPECT_EQ(Paper.Unit(), puInch);
  // The same object is converted again, so each step starts from the last result: 100 mm / 25.4 =
  // 3.937 in, times 2.54 = 10 cm, times 10 = 100 mm.
  Paper.ConvertTo(puCentimeter);
  EXPECT_NEAR(Paper.Width(), 10, 1e-9);
  EXPECT_NEAR(Paper.Height(), 15, 1e-9);
  Paper.ConvertTo(puMillimeter);
  EXPECT_NEAR(Paper.Width(), 100, 1e-9);
  TCustomPaperSize Inches("Custom.4x6");
  Inches.ConvertTo(puCentimeter);
  EXPECT_NEAR(Inches.Width(), 10.16, 1e-9);
  EXPECT_NEAR(Inches.Height(), 15.24, 1e-9);
  TCustomPaperSize Points("Custom.288x432pt");
  Points.ConvertTo(puInch);
  EXPECT_NEAR(Points.Width(), 4, 1e-9);
  EXPECT_NEAR(Points.Height(), 6, 1e-9);
}

TEST(DuplexUtilTest, ShowsTheDuplexBoxFromThePrintingThreadAndWaitsForOK) {
  TMainLoopThread Main;
  TManualUi Ui(std::nullopt, &Main.Main());
  const std::string Standard =
      "First half of the print job has been printed.\r\nPlease flip over the printed papers for "
      "the second side printing and then click [OK].";
  for (const std::string& Text : {std::string(), std::string("Turn the pages over")}) {
    std::atomic<bool> Returned{false};
    std::thread Printing([&] {
      TDuplexUtil(&Main.Main(), &Ui).ShowDuplexMessage(Text);
      Returned = true;
    });
    // Ui keeps the boxes of both rounds, so the first round waits for one box and the second for
    // two; until then there is no new box to answer.
    while (Ui.Snapshot().size() < (Text.empty() ? 1u : 2u))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Gives a call that wrongly returns without waiting the time to set Returned before it is
    // checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(Returned) << "returned before the box was closed";
    Ui.AnswerBox(mbOK);
    // Joining before the round ends matters, because the thread uses this round's Returned and
    // Text by reference.
    Printing.join();
    const auto Shown = Ui.Snapshot().back();
    EXPECT_EQ(Shown.Title, "Duplex");
    EXPECT_EQ(Shown.Text, Text.empty() ? Standard : Text);
    EXPECT_EQ(Shown.Kind, TDialogKind::dkInformation);
    EXPECT_EQ(Shown.Buttons, unsigned(mbOK));
    EXPECT_TRUE(Shown.OnMain);
  }
}

}  // namespace
