// The tray main form on the test program's Xvfb display.
#include "app/gtk/MainForm.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <vector>

#include "DesktopFixture.h"
#include "app/gtk/DesktopShell.h"
#include "app/gtk/GtkUserInterface.h"
#include "core/AutoStartEntry.h"
#include "core/Elevation.h"
#include "core/KorUtils.h"
#include "core/Settings.h"
#include "core/UserInterface.h"
#include "support/TempDir.h"
#include "support/Xvfb.h"

using namespace zelvio;
using namespace zelvio::test;

namespace {

// Records message boxes instead of showing them.
struct TRecordingUi : TUserInterface {
  struct TBox {
    std::string Title, Text;
    TDialogKind Kind;
  };
  std::vector<TBox> Boxes;
  void ShowMessageAsync(const std::string& Title, const std::string& Text, TDialogKind Kind,
                        unsigned, TMessageDone Done) override {
    // Recorded before Done is called, so a box that Done opens in turn comes after this one in
    // Boxes.
    Boxes.push_back({Title, Text, Kind});
    if (Done) Done(mbOK);
  }
  void AskSiteAsync(const std::string&, TSiteDone Done) override {
    if (Done) Done(false, false);
  }
};

// The form is made in SetUp and not as a plain member because GTK must be initialised first; in a
// skipped test it stays empty. Icons and Ui are declared before it and so outlive it.
class MainFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!DesktopReady()) GTEST_SKIP() << "no X display: Xvfb could not start";
    Form.emplace(Ui, Icons.Path());
    // An empty Stored reads as on. Both hooks work on the same value, so what a click stores is
    // what the form reads next.
    Form->OnReadAutoRestart = [this] { return Stored.value_or(true); };
    Form->OnStoreAutoRestart = [this](bool Value) { Stored = Value; };
  }

  bool Checked(GtkWidget* Item) {
    return gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(Item));
  }

  TTempDir Icons;
  TRecordingUi Ui;
  std::optional<TMainForm> Form;
  std::optional<bool> Stored;  // the setting "AutoRestart"; missing at first
};

TEST_F(MainFormTest, TrayMenuHasItsItemsInOrder) {
  Form->ShowTray();
  struct TRow {
    const char* Caption;
    bool Enabled;
  };
  // Expected holds a pointer into this string, so it must stay alive as long as the table.
  const std::string Version = "Version: " + VersionText();
  const TRow Expected[] = {{Version.c_str(), false},
                           {"Waiting port to be ready...", false},
                           {"", true},
                           {"About", true},
                           {"Reconfigure SSL Certificates...", true},
                           {"Sites...", true},
                           {"Show log", true},
                           {"", true},
                           {"AutoStart", true},
                           {"Quit", true}};
  GList* Items = gtk_container_get_children(GTK_CONTAINER(Form->PopupMenu1));
  // Must stop the test on a mismatch: the loop below uses the item's position as an index into
  // Expected.
  ASSERT_EQ(g_list_length(Items), std::size(Expected));
  size_t I = 0;
  for (GList* L = Items; L != nullptr; L = L->next, ++I) {
    GtkWidget* Item = GTK_WIDGET(L->data);
    SCOPED_TRACE(I);
    // An empty caption in the table marks a separator.
    EXPECT_EQ(GTK_IS_SEPARATOR_MENU_ITEM(Item), *Expected[I].Caption == '\0');
    if (!GTK_IS_SEPARATOR_MENU_ITEM(Item)) {
      EXPECT_EQ(TMainForm::Caption(Item), Expected[I].Caption);
    }
    EXPECT_EQ(gtk_widget_get_sensitive(Item) != FALSE, Expected[I].Enabled);
  }
  // The list's cells belong to the caller, the items to the menu.
  g_list_free(Items);
  EXPECT_EQ(Form->TrayIconFile(), Form->ImageList1[2]);
}

TEST_F(MainFormTest, ServerStateSetsCaptionCheckMarkAndIcon) {
  Form->ShowTray();
  // Each state has its icon: 2 while waiting, 0 when running, 1 while receiving. The test runs no
  // loop in between, so each call must have taken effect when it returns.
  Form->ShowWaitingForPort(23443);
  EXPECT_EQ(TMainForm::Caption(Form->srvStatusMenu), "Waiting for port 23443 to be ready...");
  EXPECT_EQ(Form->TrayIconFile(), Form->ImageList1[2]);
  EXPECT_FALSE(Checked(Form->srvStatusMenu));
  Form->ShowRunning(23443);
  EXPECT_EQ(TMainForm::Caption(Form->srvStatusMenu), "WebSocket server running on 23443");
  EXPECT_EQ(Form->TrayIconFile(), Form->ImageList1[0]);
  EXPECT_TRUE(Checked(Form->srvStatusMenu));
  Form->ShowReceivingData();
  EXPECT_EQ(TMainForm::Caption(Form->srvStatusMenu), "Downloading data...");
  EXPECT_EQ(Form->TrayIconFile(), Form->ImageList1[1]);
  // The three icons are distinct pictures.
  EXPECT_NE(ReadFile(Form->ImageList1[0]), ReadFile(Form->ImageList1[1]));
  EXPECT_NE(ReadFile(Form->ImageList1[0]), ReadFile(Form->ImageList1[2]));
}

TEST_F(MainFormTest, AutoStartShowsTheSettingAndAClickStoresItsNegation) {
  Form->ShowTray();
  EXPECT_TRUE(Checked(Form->AutoRestartItem));  // missing = checked
  // Stored goes from missing to false to true: the first click negates the shown default, not a
  // stored value.
  gtk_menu_item_activate(GTK_MENU_ITEM(Form->AutoRestartItem));
  EXPECT_EQ(Stored, false);
  EXPECT_FALSE(Checked(Form->AutoRestartItem));
  gtk_menu_item_activate(GTK_MENU_ITEM(Form->AutoRestartItem));
  EXPECT_EQ(Stored, true);
  EXPECT_TRUE(Checked(Form->AutoRestartItem));

  // A stored false shows unchecked at start.
  Stored = false;
  // ShowTray reads the setting again, so it stands in for a new start.
  Form->ShowTray();
  EXPECT_FALSE(Checked(Form->AutoRestartItem));
}

TEST_F(MainFormTest, ReconfigureRunsOffTheMainThreadAndReportsSuccessAndFailure) {
  const auto MainThreadId = std::this_thread::get_id();
  std::promise<void> Release;
  // The promise holds the work back, so the state during a run can be checked without a race.
  // share() gives a copyable future that the lambda can hold by value.
  auto Released = Release.get_future().share();
  std::thread::id RanOn;
  Form->OnReinstallCertificates = [&RanOn, Released] {
    RanOn = std::this_thread::get_id();
    Released.wait();
  };
  gtk_menu_item_activate(GTK_MENU_ITEM(Form->ReconfigCertsItem));
  // The main thread is free meanwhile; the item cannot start a second run.
  EXPECT_TRUE(Form->Reinstalling());
  EXPECT_FALSE(gtk_widget_get_sensitive(Form->ReconfigCertsItem));
  Pump(50);
  EXPECT_TRUE(Ui.Boxes.empty());
  Release.set_value();
  // RanOn is written by the other thread, so it is read only after the run has ended.
  ASSERT_TRUE(PumpUntil([&] { return !Form->Reinstalling(); }));
  EXPECT_NE(RanOn, MainThreadId);
  EXPECT_TRUE(gtk_widget_get_sensitive(Form->ReconfigCertsItem));

  // The exception is thrown away from the main thread and must not end the program; its text has
  // to come back in the error box.
  Form->OnReinstallCertificates = [] { throw std::runtime_error("no authority"); };
  gtk_menu_item_activate(GTK_MENU_ITEM(Form->ReconfigCertsItem));
  ASSERT_TRUE(PumpUntil([&] { return !Form->Reinstalling(); }));
  // One box for each run: Boxes[0] from the success, Boxes[1] from the failure.
  ASSERT_EQ(Ui.Boxes.size(), 2u);
  EXPECT_EQ(Ui.Boxes[0].Title, "Zelvio");
  EXPECT_EQ(Ui.Boxes[0].Text,
            "The Zelvio certificates have been installed. Please restart any open browser window "
            "to apply the changes.");
  EXPECT_EQ(Ui.Boxes[0].Kind, TDialogKind::dkInformation);
  EXPECT_EQ(Ui.Boxes[1].Title, "Zelvio - Error");
  EXPECT_EQ(Ui.Boxes[1].Text, "Error while trying to install certificates: no authority");
  EXPECT_EQ(Ui.Boxes[1].Kind, TDialogKind::dkError);
}

TEST_F(MainFormTest, AboutWindowClosesOnAClickAndClosingOnlyHidesIt) {
  const std::string& D = DesktopDisplay();
  gtk_menu_item_activate(GTK_MENU_ITEM(Form->About));
  Pump(300);
  ASSERT_TRUE(Form->AboutVisible());
  const std::string About = gtk_label_get_text(GTK_LABEL(Form->lblAbout));
  // Only the text up to the first blank line is compared. Without one, find gives npos and substr
  // returns the whole label.
  EXPECT_EQ(About.substr(0, About.find("\n\n")), "Version: " + VersionText());
  const std::string Window = XWindowId(Form->Window);
  const std::string Geometry = RunOnDisplay(D, "xdotool getwindowgeometry " + Window);
  EXPECT_NE(Geometry.find("Geometry: 500x300"), std::string::npos) << Geometry;
  EXPECT_NE(SaveScreenshot(D, Window, "about-window.png"), "");

  // A click on the picture closes it.
  RunOnDisplay(D, "xdotool mousemove --window " + Window + " 250 80 click 1");
  Pump(300);
  EXPECT_FALSE(Form->AboutVisible());

  // The close button only hides it: it opens again.
  gtk_menu_item_activate(GTK_MENU_ITEM(Form->About));
  Pump(300);
  ASSERT_TRUE(Form->AboutVisible());
  RequestClose(D, XWindowId(Form->Window));
  Pump(300);
  EXPECT_FALSE(Form->AboutVisible());
  gtk_menu_item_activate(GTK_MENU_ITEM(Form->About));
  Pump(300);
  EXPECT_TRUE(Form->AboutVisible());
}

TEST_F(MainFormTest, QuitDisablesItselfShowsClosingAndAsksOnce) {
  int Quits = 0;
  Form->OnQuit = [&] { ++Quits; };
  Form->ShowTray();
  Form->ShowRunning(23443);
  gtk_menu_item_activate(GTK_MENU_ITEM(Form->ExitItem));
  // The second activation comes before the test runs any loop and must not reach OnQuit: a quit
  // under way is not asked for again.
  gtk_menu_item_activate(GTK_MENU_ITEM(Form->ExitItem));
  EXPECT_EQ(Quits, 1);
  EXPECT_FALSE(gtk_widget_get_sensitive(Form->ExitItem));
  EXPECT_EQ(TMainForm::Caption(Form->ExitItem), "Closing active connections...");
  // A late state change does not overwrite the closing status.
  Form->ShowReceivingData();
  EXPECT_EQ(TMainForm::Caption(Form->srvStatusMenu), "Closing active connections...");
}

}  // namespace

namespace {

// The shell's AutoStart item: the XDG autostart entry and the setting
// "AutoRestart", kept in agreement; the first run turns it on.
TEST(DesktopShellTest, AutoStartCreatesAndRemovesTheAutostartEntry) {
  if (!DesktopReady()) GTEST_SKIP() << "no X display: Xvfb could not start";
  TTempDir Home;
  TScopedEnv HomeEnv("HOME", Home.Path().c_str());
  TScopedEnv Runtime("XDG_RUNTIME_DIR", Home.Path().c_str());
  TScopedEnv ConfigHome("XDG_CONFIG_HOME", nullptr);
  // Points into the test's own folder, so a system-wide entry on the machine can't affect the
  // result, and there is none until the test makes one below.
  TScopedEnv ConfigDirs("XDG_CONFIG_DIRS", (Home / "sys").c_str());
  // Has to follow the changes of the environment: the settings file is expected below the private
  // HOME.
  InitConfig();
  const std::string File = Home / ".korvane/zelv/zelv.config";
  const std::string Entry = Home / ".config/autostart/zelvio.desktop";
  TDesktopShell Shell(Settings());
  GtkCheckMenuItem* Item = GTK_CHECK_MENU_ITEM(Shell.Form().AutoRestartItem);
  auto Click = [&] { gtk_menu_item_activate(GTK_MENU_ITEM(Item)); };
  // Reads the file and not the settings in memory, so it also shows that the change was saved.
  auto Setting = [&] { return ReadFile(File).find("AutoRestart=\"True\"") != std::string::npos; };

  Shell.ShowTray();
  EXPECT_TRUE(gtk_check_menu_item_get_active(Item));
  ASSERT_TRUE(std::filesystem::exists(Entry)) << "on by default: the first run makes it";
  // The entry must start this very program, by its path in double quotes, which keep a path with
  // spaces together.
  EXPECT_NE(ReadFile(Entry).find("\nExec=\"" + RunningExecutable() + "\"\n"), std::string::npos)
      << ReadFile(Entry);
  EXPECT_TRUE(Setting());

  Click();
  EXPECT_FALSE(std::filesystem::exists(Entry));
  EXPECT_FALSE(gtk_check_menu_item_get_active(Item));
  EXPECT_NE(ReadFile(File).find("AutoRestart=\"False\""), std::string::npos) << ReadFile(File);

  // A failed save changes neither the mark nor the setting.
  std::filesystem::remove_all(Home / ".config/autostart");
  // A plain file in the folder's place makes it impossible to create the entry. The item is off at
  // this point, so the click tries to switch it on and must leave it off.
  WriteFile(Home / ".config/autostart", "not a folder");
  Click();
  EXPECT_FALSE(gtk_check_menu_item_get_active(Item));
  EXPECT_FALSE(Setting());
  std::filesystem::remove(Home / ".config/autostart");

  Click();
  EXPECT_TRUE(std::filesystem::exists(Entry));
  EXPECT_TRUE(gtk_check_menu_item_get_active(Item));
  EXPECT_TRUE(Setting());

  // With the package's system-wide entry, off hides it for this user.
  std::filesystem::create_directories(Home / "sys/autostart");
  // Deleting the user's entry would not be enough now, since the system-wide one would then start
  // the program. An entry of the same name in the user's folder takes precedence, and Hidden=true
  // there counts as if neither existed.
  WriteFile(Home / "sys/autostart/zelvio.desktop", "[Desktop Entry]\nExec=zelvio\n");
  Click();
  EXPECT_FALSE(gtk_check_menu_item_get_active(Item));
  EXPECT_NE(ReadFile(Entry).find("Hidden=true"), std::string::npos);
  EXPECT_FALSE(AutoStartEnabled());
}

}  // namespace
