// The print dialog on the test program's Xvfb display: shown without a loop
// of its own, answered through its "response" signal. GTK's CUPS backend
// lists the queues of the private CUPS rig; its "Print to File" is left out.
#include <gtest/gtest.h>
#include <gtk/gtkunixprint.h>

#include <optional>

#include "DesktopFixture.h"
#include "app/gtk/GtkUserInterface.h"
#include "support/CupsRig.h"

using namespace zelvio;
using namespace zelvio::test;

namespace {

class GtkPrintDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!DesktopReady()) GTEST_SKIP() << "no X display: Xvfb could not start";
    // Each test runs in a process of its own, and GTK's CUPS backend reads
    // the server's address when its first dialog is made.
    ApplyCupsRigEnvironment();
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

TEST_F(GtkPrintDialog, PrintAnswersTheSelectedQueuesName) {
  ZELVIO_REQUIRE_CUPS_RIG();
  const std::string Queue = TCupsRig::Get().Office();
  Show();
  // The print backends list their printers a little after the dialog shows.
  GtkPrintSettings* Settings = gtk_print_settings_new();
  gtk_print_settings_set_printer(Settings, Queue.c_str());
  gtk_print_unix_dialog_set_settings(GTK_PRINT_UNIX_DIALOG(Shown), Settings);
  g_object_unref(Settings);
  ASSERT_TRUE(PumpUntil(
      [&] {
        return gtk_print_unix_dialog_get_selected_printer(GTK_PRINT_UNIX_DIALOG(Shown)) != nullptr;
      },
      20000))
      << "GTK's CUPS backend did not list " << Queue;
  EXPECT_EQ(gtk_printer_get_name(
                gtk_print_unix_dialog_get_selected_printer(GTK_PRINT_UNIX_DIALOG(Shown))),
            Queue);
  gtk_dialog_response(GTK_DIALOG(Shown), GTK_RESPONSE_OK);
  ASSERT_TRUE(Answer);
  EXPECT_TRUE(Answer->Accepted);
  EXPECT_EQ(Answer->PrinterName, Queue);
  EXPECT_GE(Answer->Copies, 1);
}

TEST_F(GtkPrintDialog, PrintToFileIsNotOffered) {
  ZELVIO_REQUIRE_CUPS_RIG();
  Show();
  // Asked for by name, GTK's file printer never comes; the rig's queues do.
  GtkPrintSettings* Settings = gtk_print_settings_new();
  gtk_print_settings_set_printer(Settings, "Print to File");
  gtk_print_unix_dialog_set_settings(GTK_PRINT_UNIX_DIALOG(Shown), Settings);
  g_object_unref(Settings);
  Pump(3000);
  if (GtkPrinter* Selected =
          gtk_print_unix_dialog_get_selected_printer(GTK_PRINT_UNIX_DIALOG(Shown))) {
    EXPECT_FALSE(gtk_printer_is_virtual(Selected)) << gtk_printer_get_name(Selected);
    EXPECT_NE(std::string(gtk_printer_get_name(Selected)), "Print to File");
  }
  gchar* Backends = nullptr;
  g_object_get(gtk_settings_get_default(), "gtk-print-backends", &Backends, nullptr);
  const std::string List = Backends != nullptr ? Backends : "";
  g_free(Backends);
  EXPECT_EQ(List.find("file"), std::string::npos) << List;
  EXPECT_NE(List.find("cups"), std::string::npos) << List;
  gtk_dialog_response(GTK_DIALOG(Shown), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(Answer);
  EXPECT_FALSE(Answer->Accepted);
}

}  // namespace
