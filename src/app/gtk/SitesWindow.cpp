/*
 * Shows the allowed and the blocked sites side by side and lets the user remove a site or move it
 * to the other list. The rows are a copy of the stored lists and are not edited in place: a change
 * goes to the store through ForgetSite() or SetSitePermission(), and Reload() then fills both
 * lists again. A selection in one list clears the other, so the buttons act on one site. The
 * Changing flag keeps SelectionChanged() quiet while the code itself alters rows or selections.
 */
#include "app/gtk/SitesWindow.h"

#include <exception>

#include "server/SiteLists.h"

namespace zelvio {

namespace {

// A list of one text column in a scrolled frame captioned Caption.
GtkWidget* ListColumn(const char* Caption, const char* Name, GtkListStore*& Store,
                      GtkWidget*& View) {
  // The new store's reference belongs to the caller and the view adds its own, which is why the
  // destructor releases both stores separately.
  Store = gtk_list_store_new(1, G_TYPE_STRING);
  View = gtk_tree_view_new_with_model(GTK_TREE_MODEL(Store));
  gtk_widget_set_name(View, Name);
  // The frame already carries the caption, so the column header would only repeat it.
  gtk_tree_view_set_headers_visible(GTK_TREE_VIEW(View), FALSE);
  gtk_tree_view_append_column(GTK_TREE_VIEW(View),
                              gtk_tree_view_column_new_with_attributes(
                                  Caption, gtk_cell_renderer_text_new(), "text", 0, nullptr));
  GtkWidget* Scroll = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(Scroll), GTK_POLICY_AUTOMATIC,
                                 GTK_POLICY_AUTOMATIC);
  gtk_widget_set_size_request(Scroll, 240, 220);
  gtk_container_add(GTK_CONTAINER(Scroll), View);
  GtkWidget* Frame = gtk_frame_new(Caption);
  gtk_container_add(GTK_CONTAINER(Frame), Scroll);
  return Frame;
}

// The store copies each string, so Keys may go away afterwards. Clearing the rows also drops the
// selection, which can emit "changed"; Reload() sets Changing for that reason.
void Fill(GtkListStore* Store, const std::vector<std::string>& Keys) {
  gtk_list_store_clear(Store);
  for (const auto& Key : Keys) {
    GtkTreeIter It;
    gtk_list_store_append(Store, &It);
    gtk_list_store_set(Store, &It, 0, Key.c_str(), -1);
  }
}

// Reading a cell yields a newly allocated copy, which must be freed once it is in the vector. An
// empty store has no first row, so the result is an empty vector.
std::vector<std::string> Rows(GtkListStore* Store) {
  std::vector<std::string> Keys;
  GtkTreeIter It;
  for (gboolean Ok = gtk_tree_model_get_iter_first(GTK_TREE_MODEL(Store), &It); Ok;
       Ok = gtk_tree_model_iter_next(GTK_TREE_MODEL(Store), &It)) {
    gchar* Text = nullptr;
    gtk_tree_model_get(GTK_TREE_MODEL(Store), &It, 0, &Text, -1);
    Keys.emplace_back(Text != nullptr ? Text : "");
    g_free(Text);
  }
  return Keys;
}

// Relies on the selection mode allowing at most one row, which is the default for a tree view. An
// empty result means no selection, and the callers test for that.
std::string SelectedIn(GtkWidget* View) {
  GtkTreeModel* Model = nullptr;
  GtkTreeIter It;
  if (!gtk_tree_selection_get_selected(gtk_tree_view_get_selection(GTK_TREE_VIEW(View)), &Model,
                                       &It))
    return {};
  gchar* Text = nullptr;
  gtk_tree_model_get(Model, &It, 0, &Text, -1);
  std::string Key = Text != nullptr ? Text : "";
  g_free(Text);
  return Key;
}

}  // namespace

TSitesWindow::TSitesWindow() {
  Window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(Window), "Zelvio - Sites");
  gtk_container_set_border_width(GTK_CONTAINER(Window), 12);
  // Closing hides it; the tray shows it again.
  g_signal_connect(Window, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);

  GtkWidget* Lists = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  gtk_box_pack_start(GTK_BOX(Lists),
                     ListColumn("Allowed sites", "allowed", AllowedStore, AllowedView), TRUE, TRUE,
                     0);
  gtk_box_pack_start(GTK_BOX(Lists),
                     ListColumn("Blocked sites", "blocked", BlockedStore, BlockedView), TRUE, TRUE,
                     0);

  RemoveButton = gtk_button_new_with_label("Remove");
  MoveButton = gtk_button_new_with_label("Move to blocked");
  GtkWidget* Close = gtk_button_new_with_label("Close");
  GtkWidget* Buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  gtk_box_pack_start(GTK_BOX(Buttons), RemoveButton, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(Buttons), MoveButton, FALSE, FALSE, 0);
  gtk_box_pack_end(GTK_BOX(Buttons), Close, FALSE, FALSE, 0);

  Message = gtk_label_new("");
  gtk_label_set_xalign(GTK_LABEL(Message), 0);
  gtk_label_set_line_wrap(GTK_LABEL(Message), TRUE);
  GtkWidget* Hint = gtk_label_new(
      "A removed site is asked about again at its next page. Changes hold from each site's next "
      "page on.");
  gtk_label_set_xalign(GTK_LABEL(Hint), 0);
  gtk_label_set_line_wrap(GTK_LABEL(Hint), TRUE);

  GtkWidget* Column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  gtk_box_pack_start(GTK_BOX(Column), Lists, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(Column), Hint, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(Column), Message, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(Column), Buttons, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(Window), Column);

  // The swapped form passes Window as the first argument, so gtk_widget_hide acts on the window
  // and not on the button.
  g_signal_connect_swapped(Close, "clicked", G_CALLBACK(gtk_widget_hide), Window);
  g_signal_connect(RemoveButton, "clicked", G_CALLBACK(+[](GtkButton*, gpointer Self) {
                     static_cast<TSitesWindow*>(Self)->RemoveSelected();
                   }),
                   this);
  g_signal_connect(MoveButton, "clicked", G_CALLBACK(+[](GtkButton*, gpointer Self) {
                     static_cast<TSitesWindow*>(Self)->MoveSelected();
                   }),
                   this);
  for (GtkWidget* View : {AllowedView, BlockedView})
    g_signal_connect(gtk_tree_view_get_selection(GTK_TREE_VIEW(View)), "changed",
                     G_CALLBACK(+[](GtkTreeSelection* S, gpointer Self) {
                       static_cast<TSitesWindow*>(Self)->SelectionChanged(
                           GTK_WIDGET(gtk_tree_selection_get_tree_view(S)));
                     }),
                     this);
  // Shows the contents but not the window, which appears with Show().
  gtk_widget_show_all(Column);
  // Comes last because it writes to Message and sets both buttons, which must exist by then.
  Reload();
}

// The window takes its child widgets with it; the stores remain until the references kept since
// ListColumn() are released.
TSitesWindow::~TSitesWindow() {
  if (Window != nullptr) gtk_widget_destroy(Window);
  if (AllowedStore != nullptr) g_object_unref(AllowedStore);
  if (BlockedStore != nullptr) g_object_unref(BlockedStore);
}

// Reads the lists again each time, since they may have changed while the window was hidden.
void TSitesWindow::Show() {
  Reload();
  gtk_window_present(GTK_WINDOW(Window));
}

bool TSitesWindow::Visible() const { return gtk_widget_get_visible(Window) != FALSE; }

void TSitesWindow::Say(const std::string& Text) {
  gtk_label_set_text(GTK_LABEL(Message), Text.c_str());
}

void TSitesWindow::Reload() {
  Changing = true;
  try {
    // Reading comes before either Fill(), so if it throws, both lists keep their former rows and
    // only the message changes.
    const TSiteLists Lists = ReadSiteLists();
    Fill(AllowedStore, Lists.Allowed);
    Fill(BlockedStore, Lists.Blocked);
    Say(std::to_string(Lists.Allowed.size()) + " allowed, " + std::to_string(Lists.Blocked.size()) +
        " blocked");
  } catch (const std::exception& E) {
    Say(std::string("The site lists cannot be read: ") + E.what());
  }
  Changing = false;
  // Updates the buttons once for the whole reload. After a refill nothing is selected and both are
  // disabled; after a failed read the old selection is still there and they stay enabled.
  SelectionChanged(nullptr);
}

std::vector<std::string> TSitesWindow::Allowed() const { return Rows(AllowedStore); }
std::vector<std::string> TSitesWindow::Blocked() const { return Rows(BlockedStore); }

// InAllowed is false both for a blocked site and for no selection, so a caller must test the
// returned key before relying on it.
std::string TSitesWindow::Selected(bool& InAllowed) const {
  std::string Key = SelectedIn(AllowedView);
  InAllowed = !Key.empty();
  if (Key.empty()) Key = SelectedIn(BlockedView);
  return Key;
}

void TSitesWindow::SelectionChanged(GtkWidget* View) {
  if (Changing) return;
  // One site is selected at a time, in either list.
  if (View != nullptr) {
    Changing = true;
    GtkWidget* Other = View == AllowedView ? BlockedView : AllowedView;
    // Only a real selection clears the other list; a "changed" signal for a selection that went
    // away must leave the other one alone. Unselecting emits "changed" for the other view at once,
    // and Changing stops that call from coming back in here.
    if (!SelectedIn(View).empty())
      gtk_tree_selection_unselect_all(gtk_tree_view_get_selection(GTK_TREE_VIEW(Other)));
    Changing = false;
  }
  bool InAllowed = false;
  const bool Any = !Selected(InAllowed).empty();
  gtk_widget_set_sensitive(RemoveButton, Any);
  gtk_widget_set_sensitive(MoveButton, Any);
  gtk_button_set_label(GTK_BUTTON(MoveButton),
                       InAllowed || !Any ? "Move to blocked" : "Move to allowed");
}

// Searches the allowed list first and stops at the first exact match. Selecting the row emits
// "changed", so SelectionChanged() clears the other list and sets the buttons just as for a click.
// Returns false, with the selection untouched, when no row matches.
bool TSitesWindow::Select(const std::string& Site) {
  for (auto [View, Store] : {std::pair{AllowedView, AllowedStore}, {BlockedView, BlockedStore}}) {
    GtkTreeIter It;
    for (gboolean Ok = gtk_tree_model_get_iter_first(GTK_TREE_MODEL(Store), &It); Ok;
         Ok = gtk_tree_model_iter_next(GTK_TREE_MODEL(Store), &It)) {
      gchar* Text = nullptr;
      gtk_tree_model_get(GTK_TREE_MODEL(Store), &It, 0, &Text, -1);
      const bool Match = Text != nullptr && Site == Text;
      g_free(Text);
      if (!Match) continue;
      gtk_tree_selection_select_iter(gtk_tree_view_get_selection(GTK_TREE_VIEW(View)), &It);
      return true;
    }
  }
  return false;
}

void TSitesWindow::RemoveSelected() {
  bool InAllowed = false;
  // Key is a copy, so it is still valid for the message after Reload() has cleared the rows.
  const std::string Key = Selected(InAllowed);
  if (Key.empty()) return;
  try {
    ForgetSite(Key);
    Reload();
    // Must follow Reload(), which writes the counts to the same label. If ForgetSite() throws, the
    // reload is skipped and the site stays listed and selected.
    Say("Removed " + Key + ": it is asked about at its next page");
  } catch (const std::exception& E) {
    Say("Could not remove " + Key + ": " + E.what());
  }
}

void TSitesWindow::MoveSelected() {
  bool InAllowed = false;
  const std::string Key = Selected(InAllowed);
  if (Key.empty()) return;
  try {
    // Example: for an allowed site InAllowed is true, so the permission is set to false and the
    // site is blocked. After the reload Select() finds it in the blocked list and the button reads
    // "Move to allowed", so a second click moves it back. InAllowed still holds the old side,
    // which is why the message below says "Blocked".
    SetSitePermission(Key, !InAllowed);
    Reload();
    Select(Key);
    Say(std::string(InAllowed ? "Blocked " : "Allowed ") + Key + " from its next page on");
  } catch (const std::exception& E) {
    Say("Could not move " + Key + ": " + E.what());
  }
}

}  // namespace zelvio
