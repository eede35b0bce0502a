/*
 * Builds the hidden about window and the tray indicator with its menu, and turns menu choices into
 * calls of the std::function members that the program sets. Those members should be set before
 * ShowTray(), which already reads the stored AutoStart value. Server states pass through
 * SetStatus(), which writes the caption and hands the icon to SetImage(). The certificate work
 * leaves the main thread and comes back through an idle source to ReinstallFinished(). Marking
 * tells program-made check marks from clicks, and Quitting freezes the status once the user has
 * chosen to quit.
 */
#include "app/gtk/MainForm.h"

#include <libayatana-appindicator/app-indicator.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>

#include "app/gtk/Artwork.h"
#include "core/KorUtils.h"
#include "core/UserInterface.h"

namespace zelvio {

namespace {

constexpr int AboutWidth = 500;
constexpr int AboutHeight = 300;
constexpr int PictureHeight = 180;

// A signal handler gets a single pointer, so the form and the member function travel together in a
// heap-allocated TBinding. GLib calls the delete lambda when the connection ends, at the latest
// with the menu item, so nobody else may free it.
template <typename F>
void OnActivate(GtkWidget* Item, TMainForm* Form, F Handler) {
  struct TBinding {
    TMainForm* Form;
    F Handler;
  };
  g_signal_connect_data(
      Item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer P) {
        auto* B = static_cast<TBinding*>(P);
        (B->Form->*(B->Handler))();
      }),
      new TBinding{Form, Handler}, [](gpointer P, GClosure*) { delete static_cast<TBinding*>(P); },
      GConnectFlags(0));
}

// The menu takes over the item's floating reference. The returned pointer is therefore borrowed
// and valid only while the menu lives.
GtkWidget* AddItem(GtkWidget* Menu, GtkWidget* Item, bool Enabled) {
  gtk_widget_set_sensitive(Item, Enabled ? TRUE : FALSE);
  gtk_menu_shell_append(GTK_MENU_SHELL(Menu), Item);
  return Item;
}

std::string DefaultIconFolder() { return std::string(g_get_user_runtime_dir()) + "/zelvio"; }

}  // namespace

TMainForm::TMainForm(TUserInterface& Ui, const std::string& IconFolder) : Ui(Ui) {
  // The icon files come first: the window icon and the indicator below both take their paths from
  // ImageList1.
  ImageList1 = WriteTrayIcons(IconFolder.empty() ? DefaultIconFolder() : IconFolder);

  // The main window, hidden: shown only as the about window. Clicking the
  // picture, the label or the background closes it; closing only hides it.
  Window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(Window, "TMainForm");
  gtk_window_set_title(GTK_WINDOW(Window), "Zelvio");
  gtk_window_set_role(GTK_WINDOW(Window), "zelvio-about");
  // A window that cannot be resized takes the size it requests, so the size is set as a request
  // and not as a default size.
  gtk_widget_set_size_request(Window, AboutWidth, AboutHeight);
  gtk_window_set_resizable(GTK_WINDOW(Window), FALSE);
  gtk_window_set_type_hint(GTK_WINDOW(Window), GDK_WINDOW_TYPE_HINT_DIALOG);
  gtk_window_set_position(GTK_WINDOW(Window), GTK_WIN_POS_CENTER);
  gtk_window_set_icon_from_file(GTK_WINDOW(Window), ImageList1[tiRunning].c_str(), nullptr);
  g_signal_connect(Window, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);

  GtkWidget* Background = gtk_event_box_new();
  GtkWidget* Column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  cairo_surface_t* Picture = DrawAboutPicture(AboutWidth, PictureHeight);
  Image1 = gtk_image_new_from_surface(Picture);
  // The image holds its own reference to the surface, so the local one is given back here.
  cairo_surface_destroy(Picture);
  gtk_widget_set_name(Image1, "Image1");
  gtk_box_pack_start(GTK_BOX(Column), Image1, FALSE, FALSE, 0);
  lblAbout =
      gtk_label_new(("Version: " + VersionText() +
                     "\n\nLets the web pages you allow use this computer's printers,\n"
                     "serial ports and scanners.\nCopyright \u00a9 Zelvio. All rights reserved.")
                        .c_str());
  gtk_widget_set_name(lblAbout, "lblAbout");
  gtk_label_set_justify(GTK_LABEL(lblAbout), GTK_JUSTIFY_CENTER);
  gtk_widget_set_valign(lblAbout, GTK_ALIGN_CENTER);
  g_object_set(lblAbout, "margin", 10, nullptr);
  gtk_box_pack_start(GTK_BOX(Column), lblAbout, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(Background), Column);
  gtk_container_add(GTK_CONTAINER(Window), Background);
  // Labels and images have no input window of their own, so a press on either one lands on this
  // event box, and one handler covers the whole area.
  gtk_widget_add_events(Background, GDK_BUTTON_PRESS_MASK);
  g_signal_connect(Background, "button-press-event",
                   G_CALLBACK(+[](GtkWidget* W, GdkEvent*, gpointer) -> gboolean {
                     gtk_widget_hide(gtk_widget_get_toplevel(W));
                     return TRUE;
                   }),
                   nullptr);
  // Shows the contents only. The window itself stays hidden until AboutClick() presents it.
  gtk_widget_show_all(Background);

  // The tray menu, in its order.
  PopupMenu1 = gtk_menu_new();
  VersionMenu = AddItem(PopupMenu1, gtk_menu_item_new_with_label("Version:"), false);
  srvStatusMenu =
      AddItem(PopupMenu1, gtk_check_menu_item_new_with_label("Waiting port to be ready..."), false);
  AddItem(PopupMenu1, gtk_separator_menu_item_new(), true);
  About = AddItem(PopupMenu1, gtk_menu_item_new_with_label("About"), true);
  ReconfigCertsItem =
      AddItem(PopupMenu1, gtk_menu_item_new_with_label("Reconfigure SSL Certificates..."), true);
  SitesItem = AddItem(PopupMenu1, gtk_menu_item_new_with_label("Sites..."), true);
  ShowLogItem = AddItem(PopupMenu1, gtk_menu_item_new_with_label("Show log"), true);
  AddItem(PopupMenu1, gtk_separator_menu_item_new(), true);
  AutoRestartItem = AddItem(PopupMenu1, gtk_check_menu_item_new_with_label("AutoStart"), true);
  // Set before the handlers are connected below, so this first mark stores nothing. It matches the
  // default for a missing setting, and ShowTray() replaces it with the stored value.
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(AutoRestartItem), TRUE);
  ExitItem = AddItem(PopupMenu1, gtk_menu_item_new_with_label("Quit"), true);
  gtk_widget_show_all(PopupMenu1);
  // Turns the floating reference into the form's own, which the destructor gives back after
  // destroying the menu.
  g_object_ref_sink(PopupMenu1);

  OnActivate(About, this, &TMainForm::AboutClick);
  OnActivate(ReconfigCertsItem, this, &TMainForm::ReconfigCertsItemClick);
  OnActivate(ExitItem, this, &TMainForm::ExitItemClick);
  OnActivate(SitesItem, this, &TMainForm::SitesItemClick);
  OnActivate(ShowLogItem, this, &TMainForm::ShowLogItemClick);
  // A check item flips its own mark before "activate"; the handler sets it
  // from the stored value again.
  OnActivate(AutoRestartItem, this, &TMainForm::AutoRestartItemClick);

  TrayIcon1 = app_indicator_new("zelvio", ImageList1[tiWaitingForPort].c_str(),
                                APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_title(TrayIcon1, "Zelvio");
  app_indicator_set_menu(TrayIcon1, GTK_MENU(PopupMenu1));
}

// Clearing Self tells a result still waiting in the main loop that the form is gone. The pointer's
// holder is shared with that result, so it can still be read after the form's memory is freed. The
// join is required as well: destroying a std::thread that is still joinable ends the process.
TMainForm::~TMainForm() {
  *Self = nullptr;
  // A reinstallation still running is waited for (its result is dropped).
  if (ReinstallThread.joinable()) ReinstallThread.join();
  if (TrayIcon1 != nullptr) {
    app_indicator_set_status(TrayIcon1, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(TrayIcon1);
  }
  if (PopupMenu1 != nullptr) {
    gtk_widget_destroy(PopupMenu1);
    g_object_unref(PopupMenu1);
  }
  if (Window != nullptr) gtk_widget_destroy(Window);
}

// The mark, the version and the icon are all set before the indicator becomes active, so the tray
// first appears in its right state.
void TMainForm::ShowTray() {
  SetAutoRestartMark(OnReadAutoRestart ? OnReadAutoRestart() : true);
  const std::string Version = "Version: " + VersionText();
  gtk_menu_item_set_label(GTK_MENU_ITEM(VersionMenu), Version.c_str());
  Trace("VersionMenu", Version);
  SetImage(tiWaitingForPort);
  app_indicator_set_status(TrayIcon1, APP_INDICATOR_STATUS_ACTIVE);
}

void TMainForm::ShowWaitingForPort(int Port) {
  SetStatus("Waiting for port " + std::to_string(Port) + " to be ready...", tiWaitingForPort,
            false);
}

void TMainForm::ShowRunning(int Port) {
  SetStatus("WebSocket server running on " + std::to_string(Port), tiRunning, true);
}

void TMainForm::ShowReceivingData() { SetStatus("Downloading data...", tiReceivingData, false); }

void TMainForm::SetStatus(const std::string& Text, int Image, bool Check) {
  // Once quitting, the status keeps the closing caption.
  if (Quitting) return;
  gtk_menu_item_set_label(GTK_MENU_ITEM(srvStatusMenu), Text.c_str());
  if (Check) {
    Marking = true;
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(srvStatusMenu), TRUE);
    Marking = false;
  }
  Trace("srvStatusMenu", Text);
  SetImage(Image);
}

// Index selects from both ImageList1 and Descriptions, so the two must keep the same order and
// Index must be 0, 1 or 2; it is not checked here. The index is remembered for TrayIconFile() and
// for setting the same icon again.
void TMainForm::SetImage(int Index) {
  CurrentImage = Index;
  static constexpr const char* Descriptions[3] = {"Zelvio running", "Zelvio receiving data",
                                                  "Zelvio waiting for the port"};
  app_indicator_set_icon_full(TrayIcon1, ImageList1[Index].c_str(), Descriptions[Index]);
}

void TMainForm::SetAutoRestartMark(bool Checked) {
  // Setting the mark activates the item: not a click.
  Marking = true;
  // GTK emits "activate" inside this call when the mark changes. Example: the mark is on and the
  // stored value is false. Without Marking, AutoRestartItemClick() would run here, read false and
  // store true, undoing the user's setting.
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(AutoRestartItem), Checked ? TRUE : FALSE);
  Marking = false;
  Trace("AutoRestartItem", Checked ? "checked" : "unchecked");
}

// Presenting shows the window when hidden and raises it when already open, so a repeated click
// needs no check.
void TMainForm::AboutClick() {
  gtk_window_set_modal(GTK_WINDOW(Window), TRUE);
  gtk_window_present(GTK_WINDOW(Window));
}

void TMainForm::SitesItemClick() {
  if (OnShowSites) OnShowSites();
}

void TMainForm::ShowLogItemClick() {
  if (OnShowLog) OnShowLog();
}

bool TMainForm::AboutVisible() const { return gtk_widget_get_visible(Window) != FALSE; }

void TMainForm::ReconfigCertsItemClick() {
  if (ReinstallRunning) return;
  // The previous run has ended: its result came back.
  if (ReinstallThread.joinable()) ReinstallThread.join();
  ReinstallRunning = true;
  gtk_widget_set_sensitive(ReconfigCertsItem, FALSE);
  // Work is a copy, so the thread never reads the form's member. Form is only carried along and is
  // not dereferenced on this thread. The join above must come first, because assigning to a
  // std::thread that is still joinable ends the process.
  ReinstallThread = std::thread([Work = OnReinstallCertificates, Form = Self] {
    // Stays empty on success; otherwise it holds the text for the error box.
    std::optional<std::string> Error;
    try {
      if (Work) Work();
    } catch (const std::exception& E) {
      Error = E.what();
    }
    // The result goes to the main loop; the form may be gone by then.
    struct TResult {
      std::shared_ptr<TMainForm*> Form;
      std::optional<std::string> Error;
    };
    // Adding a source is allowed from another thread, while GTK calls are not. The callback runs
    // once on the main loop, and the last argument frees the TResult afterwards, even if the
    // source is removed without having run.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer P) -> gboolean {
          auto* R = static_cast<TResult*>(P);
          // The form is destroyed on this same main thread, so it cannot vanish between the test
          // and the call.
          if (*R->Form != nullptr) (*R->Form)->ReinstallFinished(R->Error);
          return G_SOURCE_REMOVE;
        },
        new TResult{Form, Error}, [](gpointer P) { delete static_cast<TResult*>(P); });
  });
}

// By now the thread has posted its result and has next to nothing left to do, so the join at the
// next click is short. The item is enabled again whether the work succeeded or failed.
void TMainForm::ReinstallFinished(const std::optional<std::string>& Error) {
  ReinstallRunning = false;
  gtk_widget_set_sensitive(ReconfigCertsItem, TRUE);
  if (!Error)
    Ui.ShowMessageAsync("Zelvio",
                        "The Zelvio certificates have been installed. Please restart "
                        "any open browser window to apply the changes.",
                        TDialogKind::dkInformation, mbOK, nullptr);
  else
    Ui.ShowMessageAsync("Zelvio - Error", "Error while trying to install certificates: " + *Error,
                        TDialogKind::dkError, mbOK, nullptr);
}

// The new value is the opposite of the stored one, not of the mark, which GTK has already flipped.
// Example: stored true gives Now false; if storing works the mark goes off, and if it throws the
// mark is set back to on.
void TMainForm::AutoRestartItemClick() {
  if (Marking) return;
  const bool Stored = OnReadAutoRestart ? OnReadAutoRestart() : true;
  const bool Now = !Stored;
  try {
    if (OnStoreAutoRestart) OnStoreAutoRestart(Now);
  } catch (const std::exception& E) {
    // The mark keeps showing what is stored.
    Ui.ShowMessageAsync("Zelvio - Error", E.what(), TDialogKind::dkError, mbOK, nullptr);
    SetAutoRestartMark(Stored);
    return;
  }
  SetAutoRestartMark(Now);
  SetImage(CurrentImage);
}

// Quitting also makes a second call return at once, so OnQuit runs at most once.
void TMainForm::ExitItemClick() {
  if (Quitting) return;
  const char* Closing = "Closing active connections...";
  gtk_widget_set_sensitive(ExitItem, FALSE);
  gtk_menu_item_set_label(GTK_MENU_ITEM(ExitItem), Closing);
  gtk_menu_item_set_label(GTK_MENU_ITEM(srvStatusMenu), Closing);
  Trace("ExitItem", Closing);
  Trace("srvStatusMenu", Closing);
  // Set before OnQuit, so that a state reported while the service stops cannot replace the closing
  // caption.
  Quitting = true;
  gtk_widget_hide(Window);
  if (OnQuit) OnQuit();
}

// The label text belongs to the item, so it is copied into the result; a null label gives an empty
// string.
std::string TMainForm::Caption(GtkWidget* Item) {
  const gchar* Label = gtk_menu_item_get_label(GTK_MENU_ITEM(Item));
  return Label != nullptr ? Label : "";
}

// Does nothing when the variable is unset or empty. The file is opened for appending and closed
// again in each call, so a line is written out by the time the call returns.
void TMainForm::Trace(const char* Item, const std::string& Text) const {
  const char* File = std::getenv("ZELVIO_TRACE_MENU");
  if (File == nullptr || *File == '\0') return;
  std::ofstream Out(File, std::ios::app);
  Out << Item << ": " << Text << "\n";
}

}  // namespace zelvio
