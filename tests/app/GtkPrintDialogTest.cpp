// The print dialog on the test program's Xvfb display: shown without a loop
// of its own, answered through its "response" signal.
#include <gtest/gtest.h>
#include <gtk/gtkunixprint.h>

#include <optional>

#include "DesktopFixture.h"
#include "app/gtk/GtkUserInterface.h"

using namespace zelvio;
using namespace zelvio::test;

namespace {

class GtkPrintDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!DesktopReady()) GTEST_SKIP() << "no X display: Xvfb could not start";
    Ui.OnDialogShown = [this](GtkWindow* Window) { Shown = Window; };
  }
  // Shows the dialog; it must return at once, before any answer.
  void Show() {
    Ui.ShowPrintDialogAsync([this](const TPrintDialogResult& R) { Answer = R; });
    ASSERT_NE(Shown, nullptr);
    EXPECT_TRUE(GTK_IS_PRINT_UNIX_DIALOG(Shown));
    EXPECT_FALSE(Answer);
    EXPECT_EQ(Ui.OpenCount(), 1u);
  }
  TGtkUserInterface Ui;
  GtkWindow* Shown = nullptr;
  std::optional<TPrintDialogResult> Answer;
};

TEST_F(GtkPrintDialog, CancelEscapeAndQuitAnswerCancelled) {
  Show();
  Pump(50);
  gtk_dialog_response(GTK_DIALOG(Shown), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(Answer);
  EXPECT_FALSE(Answer->Accepted);

  Answer.reset();
  Show();
  gtk_dialog_response(GTK_DIALOG(Shown), GTK_RESPONSE_DELETE_EVENT);
  ASSERT_TRUE(Answer);
  EXPECT_FALSE(Answer->Accepted);

  Answer.reset();
  Show();
  Ui.CloseAll();
  ASSERT_TRUE(Answer);
  EXPECT_FALSE(Answer->Accepted);
  EXPECT_EQ(Ui.OpenCount(), 0u);
  // After quit, no dialog shows: cancelled at once.
  Answer.reset();
  Shown = nullptr;
  Ui.ShowPrintDialogAsync([this](const TPrintDialogResult& R) { Answer = R; });
  EXPECT_EQ(Shown, nullptr);
  ASSERT_TRUE(Answer);
  EXPECT_FALSE(Answer->Accepted);
}

TEST_F(GtkPrintDialog, PrintAnswersTheSelectedPrintersName) {
  Show();
  // GTK's own file printer is there on every machine; the print backends
  // list their printers a little later.
  GtkPrintSettings* Settings = gtk_print_settings_new();
  gtk_print_settings_set_printer(Settings, "Print to File");
  gtk_print_unix_dialog_set_settings(GTK_PRINT_UNIX_DIALOG(Shown), Settings);
  g_object_unref(Settings);
  if (!PumpUntil(
          [&] {
            return gtk_print_unix_dialog_get_selected_printer(GTK_PRINT_UNIX_DIALOG(Shown)) !=
                   nullptr;
          },
          5000)) {
    Ui.CloseAll();
    GTEST_SKIP() << "no GTK print backend lists a printer on this machine";
  }
  const std::string Name = gtk_printer_get_name(
      gtk_print_unix_dialog_get_selected_printer(GTK_PRINT_UNIX_DIALOG(Shown)));
  gtk_dialog_response(GTK_DIALOG(Shown), GTK_RESPONSE_OK);
  ASSERT_TRUE(Answer);
  EXPECT_TRUE(Answer->Accepted);
  EXPECT_EQ(Answer->PrinterName, Name);
  EXPECT_GE(Answer->Copies, 1);
}

}  // namespace
