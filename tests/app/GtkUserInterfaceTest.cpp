// The GTK dialogs, shown on the test program's Xvfb display and answered
// with xdotool as a person would.
#include "app/gtk/GtkUserInterface.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "DesktopFixture.h"
#include "support/Xvfb.h"

using namespace zelvio;
using namespace zelvio::test;

namespace {

void Key(const std::string& Window, const std::string& Keys) {
  RunOnDisplay(DesktopDisplay(), "xdotool key --window " + Window + " --clearmodifiers " + Keys);
}

class GtkDialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!DesktopReady()) GTEST_SKIP() << "no X display: Xvfb could not start";
  }

  // Runs Robot on its own thread once a window titled "Zelvio" shows,
  // with that window's id, while the main thread runs Ask.
  template <typename TAsk>
  void WithRobot(TAsk Ask, const std::function<void(const std::string&)>& Robot) {
    std::thread Hand([&] {
      const auto Windows = WaitForWindows(DesktopDisplay(), "Zelvio", 5000);
      ASSERT_EQ(Windows.size(), 1u);
      RunOnDisplay(DesktopDisplay(), "xdotool windowfocus --sync " + Windows[0]);
      Robot(Windows[0]);
    });
    Ask();
    Hand.join();
  }

  TGtkUserInterface Ui;
};

TEST_F(GtkDialogs, AskDialogHasItsControlsAndAllowIsTheDefault) {
  Ui.OnDialogShown = [](GtkWindow* Form) {
    GtkWidget* W = GTK_WIDGET(Form);
    EXPECT_STREQ(gtk_window_get_title(Form), "Zelvio");
    EXPECT_FALSE(gtk_window_get_resizable(Form));
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(FindWidget(W, "Label1"))),
                 "This website is trying to connect to Zelvio");
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(FindWidget(W, "lblSite"))), "shop.example.com:8443");
    GtkWidget* Check = FindWidget(W, "chkRemember");
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(Check)), "Don't ask again for this site");
    EXPECT_FALSE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(Check)));
    EXPECT_TRUE(gtk_widget_get_sensitive(Check));
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(FindWidget(W, "btnAllow"))), "Allow");
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(FindWidget(W, "btnBlock"))), "Block");
    EXPECT_EQ(gtk_window_get_default_widget(Form), FindWidget(W, "btnAllow"));
  };
  bool Remember = true, Allow = false;
  WithRobot([&] { Allow = Ui.AskSite("shop.example.com:8443", Remember); },
            [&](const std::string& Window) {
              const std::string Geometry =
                  RunOnDisplay(DesktopDisplay(), "xdotool getwindowgeometry " + Window);
              EXPECT_NE(Geometry.find("Geometry: 442x228"), std::string::npos) << Geometry;
              EXPECT_NE(SaveScreenshot(DesktopDisplay(), Window, "ask-dialog.png"), "");
              Key(Window, "Return");
            });
  EXPECT_TRUE(Allow);
  EXPECT_FALSE(Remember);
}

TEST_F(GtkDialogs, EscapeAndTheCloseButtonRefuseAndKeepTheTick) {
  struct TCase {
    const char* Name;
    bool Tick;
    std::function<void(const std::string&)> Answer;
  };
  const TCase Cases[] = {
      {"Esc", false, [](const std::string& W) { Key(W, "Escape"); }},
      {"Esc ticked", true, [](const std::string& W) { Key(W, "Escape"); }},
      {"close button ticked", true,
       [](const std::string& W) { RequestClose(DesktopDisplay(), W); }},
      {"Block ticked", true, [](const std::string& W) { Key(W, "Left Return"); }},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Ui.OnDialogShown = [&](GtkWindow* Form) {
      gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(FindWidget(GTK_WIDGET(Form), "chkRemember")),
                                   Case.Tick);
    };
    bool Remember = !Case.Tick, Allow = true;
    WithRobot([&] { Allow = Ui.AskSite("example.com", Remember); },
              [&](const std::string& Window) { Case.Answer(Window); });
    EXPECT_FALSE(Allow);
    EXPECT_EQ(Remember, Case.Tick);
  }
}

TEST_F(GtkDialogs, AnOriginWithoutHostIsUnknownAndCannotBeRemembered) {
  Ui.OnDialogShown = [](GtkWindow* Form) {
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(FindWidget(GTK_WIDGET(Form), "lblSite"))),
                 "Unknown Website");
    GtkWidget* Check = FindWidget(GTK_WIDGET(Form), "chkRemember");
    EXPECT_FALSE(gtk_widget_get_sensitive(Check));
    // Even a ticked box is not remembered.
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(Check), TRUE);
  };
  bool Remember = true, Allow = false;
  WithRobot([&] { Allow = Ui.AskSite("", Remember); },
            [&](const std::string& Window) {
              SaveScreenshot(DesktopDisplay(), Window, "ask-dialog-unknown.png");
              Key(Window, "Return");
            });
  EXPECT_TRUE(Allow);
  EXPECT_FALSE(Remember);
}

TEST_F(GtkDialogs, CloseAllAnswersOpenDialogsAsClosedAndLaterOnesUnshown) {
  bool Remember = true;
  unsigned Shown = 0;
  Ui.OnDialogShown = [&](GtkWindow*) {
    ++Shown;
    // A message box on top of the ask dialog, then quitting closes both.
    if (Shown == 1) {
      g_idle_add(
          [](gpointer P) -> gboolean {
            auto* U = static_cast<TGtkUserInterface*>(P);
            EXPECT_EQ(
                U->ShowMessage("Zelvio", "Question?", TDialogKind::dkConfirmation, mbYes | mbNo),
                mbNo);
            return G_SOURCE_REMOVE;
          },
          &Ui);
    } else {
      g_idle_add(
          [](gpointer P) -> gboolean {
            static_cast<TGtkUserInterface*>(P)->CloseAll();
            return G_SOURCE_REMOVE;
          },
          &Ui);
    }
  };
  EXPECT_FALSE(Ui.AskSite("example.com", Remember));
  Pump(100);
  EXPECT_EQ(Shown, 2u);
  EXPECT_FALSE(Ui.AskSite("other.example", Remember));
  EXPECT_EQ(Ui.ShowMessage("Zelvio", "Later", TDialogKind::dkInformation, mbOK), mbOK);
  EXPECT_EQ(Shown, 2u);
}

TEST(GtkMessageAnswers, ClosingChoosesCancelThenNoThenOk) {
  EXPECT_EQ(ClosedAnswer(mbOK | mbCancel), mbCancel);
  EXPECT_EQ(ClosedAnswer(mbYes | mbNo), mbNo);
  EXPECT_EQ(ClosedAnswer(mbAbort | mbRetry | mbIgnore), mbAbort);
  EXPECT_EQ(ClosedAnswer(mbOK), mbOK);
  EXPECT_EQ(ClosedAnswer(mbRetry | mbIgnore), mbRetry);
}

}  // namespace
