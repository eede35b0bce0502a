// The tray's "Sites..." window on the test program's Xvfb display, over a
// private data folder: it shows the lists, and Remove and Move change the
// files the service reads at each page.
#include "app/gtk/SitesWindow.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "DesktopFixture.h"
#include "app/gtk/DesktopShell.h"
#include "app/gtk/MainForm.h"
#include "core/KorUtils.h"
#include "core/Settings.h"
#include "server/SiteLists.h"
#include "support/TempDir.h"
#include "support/Xvfb.h"

using namespace zelvio;
using namespace zelvio::test;

namespace {

class SitesWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!DesktopReady()) GTEST_SKIP() << "no X display: Xvfb could not start";
    std::filesystem::create_directories(GetDataFolder());
    WriteFile(GetDataFolder() + "allow_list", "shop.example\r\nlocalhost:8080\r\n");
    WriteFile(GetDataFolder() + "block_list", "ads.example\r\n");
  }
  TTempDir Home;
  TScopedEnv HomeEnv{"HOME", Home.Path().c_str()};
  TScopedEnv DataEnv{"XDG_DATA_HOME", (Home / "data").c_str()};
};

TEST_F(SitesWindowTest, ShowsBothListsAndRemovesAndMovesSitesInTheFiles) {
  TSitesWindow Window;
  Window.Show();
  ASSERT_TRUE(PumpUntil([&] { return gtk_widget_get_mapped(Window.Window) != FALSE; }));
  EXPECT_EQ(Window.Allowed(), (std::vector<std::string>{"shop.example", "localhost:8080"}));
  EXPECT_EQ(Window.Blocked(), std::vector<std::string>{"ads.example"});
  // A screenshot to look at (ZELVIO_SCREENSHOT_SITES names where it goes).
  ASSERT_TRUE(Window.Select("shop.example"));
  Pump(200);
  if (const char* Where = std::getenv("ZELVIO_SCREENSHOT_SITES")) {
    const std::string Saved =
        SaveScreenshot(DesktopDisplay(), XWindowId(Window.Window), "sites-window.png");
    if (!Saved.empty())
      std::filesystem::copy_file(Saved, Where, std::filesystem::copy_options::overwrite_existing);
  }
  EXPECT_TRUE(gtk_widget_get_sensitive(Window.RemoveButton));
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(Window.MoveButton)), "Move to blocked");

  // Move: the site is blocked from its next page on.
  gtk_button_clicked(GTK_BUTTON(Window.MoveButton));
  EXPECT_EQ(Window.Allowed(), std::vector<std::string>{"localhost:8080"});
  EXPECT_EQ(Window.Blocked(), (std::vector<std::string>{"ads.example", "shop.example"}));
  EXPECT_EQ(GetSitePermission("https://shop.example"), spBlocked);
  // The moved site stays selected, in its new list.
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(Window.MoveButton)), "Move to allowed");

  // Remove: in neither list, asked about again.
  ASSERT_TRUE(Window.Select("ads.example"));
  gtk_button_clicked(GTK_BUTTON(Window.RemoveButton));
  EXPECT_EQ(Window.Blocked(), std::vector<std::string>{"shop.example"});
  EXPECT_EQ(GetSitePermission("https://ads.example"), spUnknown);
  EXPECT_NE(std::string(gtk_label_get_text(GTK_LABEL(Window.Message))).find("ads.example"),
            std::string::npos);

  // A change made elsewhere (the command line) shows at the next Show.
  SetSitePermission("new.example", true);
  Window.Show();
  EXPECT_EQ(Window.Allowed(), (std::vector<std::string>{"localhost:8080", "new.example"}));
}

TEST_F(SitesWindowTest, TheTrayItemOpensIt) {
  TTempDir Config;
  TSettings Settings(Config / "zelv.config");
  TDesktopShell Shell(Settings);
  EXPECT_EQ(Shell.Sites(), nullptr);
  gtk_menu_item_activate(GTK_MENU_ITEM(Shell.Form().SitesItem));
  ASSERT_NE(Shell.Sites(), nullptr);
  EXPECT_TRUE(PumpUntil([&] { return Shell.Sites()->Visible(); }));
  EXPECT_EQ(Shell.Sites()->Blocked(), std::vector<std::string>{"ads.example"});
}

}  // namespace
