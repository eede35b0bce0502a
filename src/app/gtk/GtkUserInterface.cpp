#include "app/gtk/GtkUserInterface.h"

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "core/MainThread.h"
#include "core/EventLog.h"

namespace zelvio {

struct TGtkUserInterface::TOpenDialog {
  GtkDialog* Dialog;
  GMainLoop* Loop;
  int Response = GTK_RESPONSE_NONE;
};

namespace {

constexpr const char* UnknownWebsite = "Unknown Website";

// The buttons of a message box in the order they are laid out.
constexpr std::pair<TDialogButton, const char*> ButtonLabels[] = {
    {mbAbort, "_Abort"},   {mbRetry, "_Retry"}, {mbIgnore, "_Ignore"}, {mbNo, "_No"},
    {mbCancel, "_Cancel"}, {mbYes, "_Yes"},     {mbOK, "_OK"},
};

GtkMessageType MessageType(TDialogKind Kind) {
  switch (Kind) {
    case TDialogKind::dkWarning:
      return GTK_MESSAGE_WARNING;
    case TDialogKind::dkError:
      return GTK_MESSAGE_ERROR;
    case TDialogKind::dkInformation:
      return GTK_MESSAGE_INFO;
    case TDialogKind::dkConfirmation:
      return GTK_MESSAGE_QUESTION;
    case TDialogKind::dkPlain:
      break;
  }
  return GTK_MESSAGE_OTHER;
}

void LogUnshown(const std::string& Title, const std::string& Text) {
  ProcessLog().Info("Not shown (closing): " + Title + ": " + Text);
}

// The look of the site box: large type on white.
void StyleSiteBox(GtkWidget* Box) {
  GtkCssProvider* Css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(Css,
                                  "#lblSiteBox { background-color: #ffffff; border: 1px solid "
                                  "alpha(black, 0.18); border-radius: 3px; }",
                                  -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(Box), GTK_STYLE_PROVIDER(Css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(Css);
}

}  // namespace

TDialogButton ClosedAnswer(unsigned Buttons) {
  for (TDialogButton B : {mbCancel, mbNo, mbAbort, mbOK})
    if (Buttons & B) return B;
  for (unsigned Bit = 1; Bit != 0 && Bit <= mbIgnore; Bit <<= 1)
    if (Buttons & Bit) return static_cast<TDialogButton>(Bit);
  return mbOK;
}

TGtkUserInterface::~TGtkUserInterface() { CloseAll(); }

void TGtkUserInterface::CloseAll() {
  Closed = true;
  // Each response quits its dialog's loop; the frames unwind as soon as
  // the innermost one returns.
  for (TOpenDialog* Entry : std::vector<TOpenDialog*>(Open))
    if (Entry->Response == GTK_RESPONSE_NONE)
      gtk_dialog_response(Entry->Dialog, GTK_RESPONSE_DELETE_EVENT);
}

int TGtkUserInterface::Run(GtkDialog* Dialog) {
  if (Closed) return GTK_RESPONSE_DELETE_EVENT;
  TOpenDialog Entry{Dialog, g_main_loop_new(nullptr, FALSE)};
  Open.push_back(&Entry);
  // The close button and Esc answer GTK_RESPONSE_DELETE_EVENT.
  const gulong Handler =
      g_signal_connect(Dialog, "response", G_CALLBACK(+[](GtkDialog* D, gint Response, gpointer P) {
                         auto* E = static_cast<TOpenDialog*>(P);
                         if (E->Response != GTK_RESPONSE_NONE) return;
                         E->Response = Response;
                         gtk_widget_hide(GTK_WIDGET(D));
                         g_main_loop_quit(E->Loop);
                       }),
                       &Entry);
  // GtkDialog answers the close button with GTK_RESPONSE_DELETE_EVENT but
  // would then destroy itself; the caller still reads its controls.
  const gulong KeepAlive = g_signal_connect(Dialog, "delete-event", G_CALLBACK(gtk_true), nullptr);
  gtk_window_set_modal(GTK_WINDOW(Dialog), TRUE);
  gtk_window_set_position(GTK_WINDOW(Dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(Dialog), TRUE);
  gtk_window_present(GTK_WINDOW(Dialog));
  if (OnDialogShown) OnDialogShown(GTK_WINDOW(Dialog));
  if (Entry.Response == GTK_RESPONSE_NONE) g_main_loop_run(Entry.Loop);
  g_signal_handler_disconnect(Dialog, Handler);
  g_signal_handler_disconnect(Dialog, KeepAlive);
  Open.erase(std::find(Open.begin(), Open.end(), &Entry));
  g_main_loop_unref(Entry.Loop);
  return Entry.Response;
}

TDialogButton TGtkUserInterface::ShowMessage(const std::string& Title, const std::string& Text,
                                             TDialogKind Kind, unsigned Buttons) {
  TMainThread* Main = MainThread();
  if (std::this_thread::get_id() == GtkThread) return ShowMessageHere(Title, Text, Kind, Buttons);
  if (Main == nullptr) {
    LogUnshown(Title, Text);
    return ClosedAnswer(Buttons);
  }
  // From another thread: the box belongs to the main thread; this thread
  // waits for the answer (a cancelled hand-over counts as closed).
  TDialogButton Answer = ClosedAnswer(Buttons);
  try {
    Main->Invoke([&] { Answer = ShowMessageHere(Title, Text, Kind, Buttons); });
  } catch (const EHandOverCancelled&) {
    LogUnshown(Title, Text);
  }
  return Answer;
}

TDialogButton TGtkUserInterface::ShowMessageHere(const std::string& Title, const std::string& Text,
                                                 TDialogKind Kind, unsigned Buttons) {
  if (Closed) {
    LogUnshown(Title, Text);
    return ClosedAnswer(Buttons);
  }
  if ((Buttons & (mbOK | mbCancel | mbYes | mbNo | mbAbort | mbRetry | mbIgnore)) == 0)
    Buttons = mbOK;
  GtkWidget* Box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, MessageType(Kind),
                                          GTK_BUTTONS_NONE, "%s", Text.c_str());
  gtk_window_set_title(GTK_WINDOW(Box), Title.c_str());
  gtk_window_set_role(GTK_WINDOW(Box), "zelvio-message");
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(Box), FALSE);
  int First = 0;
  for (const auto& [Button, Label] : ButtonLabels)
    if (Buttons & Button) {
      gtk_dialog_add_button(GTK_DIALOG(Box), Label, static_cast<int>(Button));
      if (First == 0 || Button == mbOK || Button == mbYes) First = static_cast<int>(Button);
    }
  gtk_dialog_set_default_response(GTK_DIALOG(Box), First);
  const int Response = Run(GTK_DIALOG(Box));
  gtk_widget_destroy(Box);
  return Response > 0 ? static_cast<TDialogButton>(Response) : ClosedAnswer(Buttons);
}

bool TGtkUserInterface::AskSite(const std::string& SiteKey, bool& Remember) {
  Remember = false;
  if (Closed) {
    LogUnshown("Zelvio",
               "Refused \"" + (SiteKey.empty() ? std::string(UnknownWebsite) : SiteKey) + "\"");
    return false;
  }
  // TWhiteListAskForm: caption "Zelvio", 442 x 228, fixed size.
  GtkWidget* Form = gtk_dialog_new();
  gtk_widget_set_name(Form, "TWhiteListAskForm");
  gtk_window_set_title(GTK_WINDOW(Form), "Zelvio");
  gtk_window_set_role(GTK_WINDOW(Form), "zelvio-ask-site");
  gtk_widget_set_size_request(Form, 442, 228);
  gtk_window_set_resizable(GTK_WINDOW(Form), FALSE);
  gtk_window_set_type_hint(GTK_WINDOW(Form), GDK_WINDOW_TYPE_HINT_DIALOG);
  gtk_window_set_icon_name(GTK_WINDOW(Form), "dialog-question");

  GtkWidget* Content = gtk_dialog_get_content_area(GTK_DIALOG(Form));
  gtk_box_set_spacing(GTK_BOX(Content), 10);
  g_object_set(Content, "margin-start", 18, "margin-end", 18, "margin-top", 16, "margin-bottom", 6,
               nullptr);

  GtkWidget* Label1 = gtk_label_new("This website is trying to connect to Zelvio");
  gtk_widget_set_name(Label1, "Label1");
  gtk_label_set_xalign(GTK_LABEL(Label1), 0);
  gtk_box_pack_start(GTK_BOX(Content), Label1, FALSE, FALSE, 0);

  GtkWidget* SiteBox = gtk_event_box_new();
  gtk_widget_set_name(SiteBox, "lblSiteBox");
  StyleSiteBox(SiteBox);
  GtkWidget* lblSite = gtk_label_new(nullptr);
  gtk_widget_set_name(lblSite, "lblSite");
  gchar* Markup = g_markup_printf_escaped("<span size='x-large' weight='bold'>%s</span>",
                                          SiteKey.empty() ? UnknownWebsite : SiteKey.c_str());
  gtk_label_set_markup(GTK_LABEL(lblSite), Markup);
  g_free(Markup);
  gtk_label_set_ellipsize(GTK_LABEL(lblSite), PANGO_ELLIPSIZE_MIDDLE);
  g_object_set(lblSite, "margin", 12, nullptr);
  gtk_container_add(GTK_CONTAINER(SiteBox), lblSite);
  gtk_box_pack_start(GTK_BOX(Content), SiteBox, FALSE, FALSE, 0);

  GtkWidget* chkRemember = gtk_check_button_new_with_label("Don't ask again for this site");
  gtk_widget_set_name(chkRemember, "chkRemember");
  // Without a host there is no key to remember.
  if (SiteKey.empty()) gtk_widget_set_sensitive(chkRemember, FALSE);
  gtk_box_pack_start(GTK_BOX(Content), chkRemember, FALSE, FALSE, 0);

  // Block (cancel, Esc) and Allow (default, Enter); the affirmative button
  // stands on the right as on every GTK dialog.
  GtkWidget* btnBlock = gtk_dialog_add_button(GTK_DIALOG(Form), "Block", GTK_RESPONSE_NO);
  gtk_widget_set_name(btnBlock, "btnBlock");
  GtkWidget* btnAllow = gtk_dialog_add_button(GTK_DIALOG(Form), "Allow", GTK_RESPONSE_YES);
  gtk_widget_set_name(btnAllow, "btnAllow");
  gtk_style_context_add_class(gtk_widget_get_style_context(btnAllow),
                              GTK_STYLE_CLASS_SUGGESTED_ACTION);
  gtk_dialog_set_default_response(GTK_DIALOG(Form), GTK_RESPONSE_YES);

  gtk_widget_show_all(Content);
  gtk_widget_grab_focus(btnAllow);
  const int Response = Run(GTK_DIALOG(Form));
  Remember = !SiteKey.empty() && gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(chkRemember));
  gtk_widget_destroy(Form);
  return Response == GTK_RESPONSE_YES;
}

}  // namespace zelvio
