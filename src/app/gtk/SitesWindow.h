#pragma once
// The "Sites..." window of the tray: the allowed and the blocked sites of
// the user's lists, side by side, with Remove (the site is asked about again
// at its next page) and Move (to the other list). Changes are written at
// once, as the command line's --allow, --block and --forget write them, and
// reach the running service at the next page. The administrator's policy
// is not shown here: it holds over these lists.
//
// GTK, main thread only; create after gtk_init_check() succeeded. The
// lists are small files: reading and writing them does not wait on anyone.
#include <gtk/gtk.h>

#include <string>
#include <vector>

namespace zelvio {

class TSitesWindow {
 public:
  TSitesWindow();
  ~TSitesWindow();
  TSitesWindow(const TSitesWindow&) = delete;
  TSitesWindow& operator=(const TSitesWindow&) = delete;

  // Reads the lists again and brings the window to the front.
  void Show();
  bool Visible() const;
  void Reload();

  // What the buttons do, on the selected site; also for tests.
  // Selects Site in whichever list holds it; false when neither does.
  bool Select(const std::string& Site);
  void RemoveSelected();
  void MoveSelected();

  // The lists as shown.
  std::vector<std::string> Allowed() const;
  std::vector<std::string> Blocked() const;

  GtkWidget* Window = nullptr;  // "Zelvio - Sites"
  GtkWidget* AllowedView = nullptr;
  GtkWidget* BlockedView = nullptr;
  GtkWidget* RemoveButton = nullptr;
  GtkWidget* MoveButton = nullptr;  // "Move to blocked" / "Move to allowed"
  GtkWidget* Message = nullptr;     // what went wrong, or how many sites

 private:
  // The selected site and whether it is in the allowed list; empty when none.
  std::string Selected(bool& InAllowed) const;
  void SelectionChanged(GtkWidget* View);
  void Say(const std::string& Text);

  GtkListStore* AllowedStore = nullptr;
  GtkListStore* BlockedStore = nullptr;
  bool Changing = false;
};

}  // namespace zelvio
