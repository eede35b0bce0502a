// The GTK dialogs, shown on the test program's Xvfb display and answered
// with xdotool as a person would.
#include "app/gtk/GtkUserInterface.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "DesktopFixture.h"
#include "core/Settings.h"
#include "support/TempDir.h"
#include "support/Xvfb.h"

using namespace zelvio;
using namespace zelvio::test;

namespace {

// Keys may name several keys separated by spaces, sent in order: "Left Return" presses Left and
// then Return.
void Key(const std::string& Window, const std::string& Keys) {
  RunOnDisplay(DesktopDisplay(), "xdotool key --window " + Window + " --clearmodifiers " + Keys);
}

// The dialogs live on the main thread, which runs Ask, while WithRobot's second thread touches
// them only from outside, through xdotool. Checks on the widgets themselves therefore belong in
// OnDialogShown and not in the robot.
class GtkDialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!DesktopReady()) GTEST_SKIP() << "no X display: Xvfb could not start";
  }

  // Runs Robot on its own thread once a window titled "Zelvio" shows,
  // with that window's id, while the main thread runs Ask. A key sent while
  // the window is still being mapped can be lost on a loaded machine: the
  // robot acts again every second until the dialog has answered.
  template <typename TAsk>
  void WithRobot(TAsk Ask, const std::function<void(const std::string&)>& Robot) {
    std::atomic<bool> Answered{false};
    std::thread Hand([&] {
      for (int Try = 0; Try < 20 && !Answered; ++Try) {
        const auto Windows = WaitForWindows(DesktopDisplay(), "Zelvio", 5000);
        // Only the first try must find exactly one window. A later one may find none, because the
        // dialog can close between the test of Answered and the search.
        if (Try == 0) EXPECT_EQ(Windows.size(), 1u);
        if (Windows.empty() || Answered) continue;
        // With --sync xdotool waits until the window has the focus, which never comes if the
        // dialog closes first. The timeout ends that wait after 5 s.
        RunOnDisplay(DesktopDisplay(), "timeout 5 xdotool windowfocus --sync " + Windows.back());
        Robot(Windows.back());
        for (int I = 0; I < 10 && !Answered; ++I)
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    Ask();
    // Must be set before the join: the robot looks at it to stop, and would otherwise go on
    // through its 20 tries.
    Answered = true;
    Hand.join();
  }

  // Shows the ask dialog and runs the test's main loop (the only one; the
  // dialog runs none of its own) until it is answered, or fails after 30 s.
  bool Ask(const std::string& SiteKey, bool& Remember) {
    GMainLoop* Loop = g_main_loop_new(nullptr, FALSE);
    std::optional<bool> Allow;
    Ui.AskSiteAsync(SiteKey, [&](bool A, bool R) {
      Allow = A;
      Remember = R;
      g_main_loop_quit(Loop);
    });
    const guint Timer = g_timeout_add_seconds(
        30,
        [](gpointer L) {
          g_main_loop_quit(static_cast<GMainLoop*>(L));
          return G_SOURCE_REMOVE;
        },
        Loop);
    // The answer may have come inside AskSiteAsync. A quit sent before the loop runs has no effect
    // on a later run, so entering it then would wait for the 30 s timer.
    if (!Allow) g_main_loop_run(Loop);
    // A timer that fired has removed itself through G_SOURCE_REMOVE, so it is removed here only
    // when the answer came.
    if (Allow) g_source_remove(Timer);
    g_main_loop_unref(Loop);
    if (!Allow) {
      ADD_FAILURE() << "the ask dialog was not answered within 30 s";
      Ui.CloseAll();
      return false;
    }
    return *Allow;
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
  // Both start as the opposite of what is expected, so a callback that never ran can't pass the
  // checks.
  bool Remember = true, Allow = false;
  WithRobot([&] { Allow = Ask("shop.example.com:8443", Remember); },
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
  // Each row refuses in its own way, and the tick must reach the caller unchanged although the
  // answer is no. In the last row Left moves the focus from Allow, the default, to Block, and
  // Return presses it.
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
    WithRobot([&] { Allow = Ask("example.com", Remember); },
              [&](const std::string& Window) { Case.Answer(Window); });
    EXPECT_FALSE(Allow);
    EXPECT_EQ(Remember, Case.Tick);
  }
}

// An empty key still gets a question that can be allowed. Setting the box from code works although
// the widget is insensitive, so this reaches a state a person can't click their way to.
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
  WithRobot([&] { Allow = Ask("", Remember); },
            [&](const std::string& Window) {
              SaveScreenshot(DesktopDisplay(), Window, "ask-dialog-unknown.png");
              Key(Window, "Return");
            });
  EXPECT_TRUE(Allow);
  EXPECT_FALSE(Remember);
}

TEST_F(GtkDialogs, DialogsReturnAtOnceAndCloseAllAnswersThemAsClosed) {
  unsigned Shown = 0;
  Ui.OnDialogShown = [&](GtkWindow*) { ++Shown; };
  // The callbacks refer to this vector, while Ui is a member of the fixture and outlives it.
  // CloseAll therefore has to answer both dialogs before the test body ends.
  std::vector<std::string> Answers;
  // Both open together: nothing waits for them.
  Ui.AskSiteAsync("example.com", [&](bool Allow, bool Remember) {
    Answers.push_back(std::string("ask ") + (Allow ? "allow" : "refuse") +
                      (Remember ? " remember" : ""));
  });
  Ui.ShowMessageAsync("Zelvio", "Question?", TDialogKind::dkConfirmation, mbYes | mbNo,
                      [&](TDialogButton B) { Answers.push_back("box " + std::to_string(B)); });
  Pump(100);
  EXPECT_EQ(Shown, 2u);
  EXPECT_EQ(Ui.OpenCount(), 2u);
  EXPECT_TRUE(Answers.empty());
  Ui.CloseAll();
  EXPECT_EQ(Ui.OpenCount(), 0u);
  // Closing counts as a refusal without remembering, and as No in a box with Yes and No. The
  // answers come in the order the dialogs were opened.
  EXPECT_EQ(Answers, (std::vector<std::string>{"ask refuse", "box " + std::to_string(mbNo)}));
  // Later ones are answered at once, unshown.
  Answers.clear();
  Ui.AskSiteAsync("other.example",
                  [&](bool Allow, bool) { Answers.push_back(Allow ? "allow" : "refuse"); });
  Ui.ShowMessageAsync("Zelvio", "Later", TDialogKind::dkInformation, mbOK,
                      [&](TDialogButton B) { Answers.push_back(std::to_string(B)); });
  // No main loop has run since the two calls, so the answers must have come before they returned.
  EXPECT_EQ(Answers, (std::vector<std::string>{"refuse", std::to_string(mbOK)}));
  EXPECT_EQ(Shown, 2u);
}

// Our visible top-level windows, and how many of them are modal.
std::pair<int, int> VisibleWindows() {
  int Visible = 0, Modal = 0;
  GList* All = gtk_window_list_toplevels();
  for (GList* L = All; L != nullptr; L = L->next) {
    GtkWindow* W = GTK_WINDOW(L->data);
    // Hidden windows and popups such as menus and tooltips are left out.
    if (!gtk_widget_get_visible(GTK_WIDGET(W)) ||
        gtk_window_get_window_type(W) != GTK_WINDOW_TOPLEVEL)
      continue;
    ++Visible;
    if (gtk_window_get_modal(W)) ++Modal;
  }
  // GTK keeps the windows; only the list's own cells belong to the caller.
  g_list_free(All);
  return {Visible, Modal};
}

// The 1,999 numbered jobs and the printer error make 2,000. The ten shown are the printer error
// and jobs 1999 down to 1991, so job 1990 is the first one that must be missing.
TEST_F(GtkDialogs, ABurstOfJobErrorsShowsOneWindowThatBlocksNothing) {
  // 2,000 failing jobs, the last with a page's 100 KB text.
  for (int I = 1; I < 2000; ++I)
    Ui.ShowErrorNotice("Zelvio", "Job " + std::to_string(I) + " failed");
  Ui.ShowErrorNotice("Zelvio", "Printer \"" + std::string(100000, 'x') + "\" doesn't exist.");
  // Waits until the window is mapped and not merely made, because its GdkWindow and the list of X
  // windows are examined below.
  ASSERT_TRUE(PumpUntil([&] {
    return Ui.ErrorWindow() != nullptr && gtk_widget_get_mapped(GTK_WIDGET(Ui.ErrorWindow()));
  }));
  Pump(200);
  EXPECT_EQ(Ui.OpenCount(), 0u) << "no dialog";
  EXPECT_EQ(VisibleWindows(), std::make_pair(1, 0)) << "one window, not modal";
  EXPECT_EQ(WaitForWindows(DesktopDisplay(), "Zelvio", 5000).size(), 1u);
  GdkWindow* Gdk = gtk_widget_get_window(GTK_WIDGET(Ui.ErrorWindow()));
  EXPECT_FALSE(gdk_window_get_state(Gdk) & GDK_WINDOW_STATE_ABOVE);
  EXPECT_EQ(Ui.ErrorCount(), 2000u);
  GtkWidget* W = GTK_WIDGET(Ui.ErrorWindow());
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(FindWidget(W, "lblErrorCount"))),
               "2000 errors occurred; the newest 10:");
  const std::string Listed = gtk_label_get_text(GTK_LABEL(FindWidget(W, "lblErrors")));
  EXPECT_EQ(Listed.rfind("Printer \"xxx", 0), 0u) << "the newest first";
  EXPECT_NE(Listed.find("...\n\nJob 1999 failed\n\nJob 1998 failed"), std::string::npos);
  EXPECT_EQ(Listed.find("Job 1990 failed"), std::string::npos);
  // Uncut, the printer error alone would be over 100,000 characters.
  EXPECT_LT(Listed.size(), 1000u) << "the page's text is cut";

  // Closed by the person: the next error opens a new list.
  RequestClose(DesktopDisplay(), XWindowId(W));
  ASSERT_TRUE(PumpUntil([&] { return Ui.ErrorWindow() == nullptr; }));
  Ui.ShowErrorNotice("Zelvio", "Out of paper");
  ASSERT_TRUE(PumpUntil([&] {
    return Ui.ErrorWindow() != nullptr && gtk_widget_get_visible(GTK_WIDGET(Ui.ErrorWindow()));
  }));
  // The count starts again with the new list: 1 and not 2001.
  EXPECT_EQ(Ui.ErrorCount(), 1u);
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(FindWidget(GTK_WIDGET(Ui.ErrorWindow()), "lblErrors"))),
               "Out of paper");
  // Quitting closes it with the dialogs.
  Ui.CloseAll();
  EXPECT_EQ(Ui.ErrorWindow(), nullptr);
}

TEST_F(GtkDialogs, JobErrorsAreLoggedOnlyWhenTheSettingTurnsThemOff) {
  TTempDir Home;
  TScopedEnv HomeEnv("HOME", Home.Path().c_str());
  TSettings Settings(Home / "zelv.config");
  // Settings is declared first, so it outlives the interface that was given a pointer to it. The
  // value changes after this line, so it has to be read when a notice comes.
  TGtkUserInterface Reading(&Settings);
  Settings.SetBool("ShowJobErrors", false);
  Reading.ShowErrorNotice("Zelvio", "Job failed");
  // A missing window can be judged only after the loop has had time to show one.
  Pump(300);
  EXPECT_EQ(Reading.ErrorWindow(), nullptr);
  EXPECT_EQ(VisibleWindows(), std::make_pair(0, 0));
  // Turned on while the program runs: the next error shows.
  Settings.SetBool("ShowJobErrors", true);
  Reading.ShowErrorNotice("Zelvio", "Job failed");
  EXPECT_TRUE(PumpUntil([&] { return Reading.ErrorWindow() != nullptr; }));
  Reading.CloseAll();
}

// Closing gives Cancel if the box has it beside OK, and No in a box of Yes and No. In the boxes
// without these, Abort comes before Retry and Retry before Ignore; a lone OK gives OK.
TEST(GtkMessageAnswers, ClosingChoosesCancelThenNoThenOk) {
  EXPECT_EQ(ClosedAnswer(mbOK | mbCancel), mbCancel);
  EXPECT_EQ(ClosedAnswer(mbYes | mbNo), mbNo);
  EXPECT_EQ(ClosedAnswer(mbAbort | mbRetry | mbIgnore), mbAbort);
  EXPECT_EQ(ClosedAnswer(mbOK), mbOK);
  EXPECT_EQ(ClosedAnswer(mbRetry | mbIgnore), mbRetry);
}

}  // namespace
