#include "app/gtk/GtkUserInterface.h"

#include <gtk/gtkunixprint.h>

#include <algorithm>
#include <deque>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <utility>

#include "core/EventLog.h"
#include "core/MainThread.h"
#include "core/Settings.h"
#include "core/Utf8.h"

namespace zelvio {

struct TGtkUserInterface::TErrorList {
  GtkWidget* Window = nullptr;
  GtkWidget* Summary = nullptr;
  GtkWidget* List = nullptr;
  std::deque<std::string> Newest;  // newest first, at most ListedErrors
  uint64_t Count = 0;              // since the window opened
  guint Refresh = 0;               // the idle source that redraws it
};

// One waiting dialog. Present() allocates it, Open holds a plain pointer to it and OnResponse()
// deletes it, so nothing may keep the pointer beyond the answer. The handler ids let OnResponse()
// detach both signals.
struct TGtkUserInterface::TOpenDialog {
  TGtkUserInterface* Owner;
  GtkDialog* Dialog;
  std::function<void(GtkDialog*, int)> Answer;
  gulong ResponseHandler = 0, KeepAliveHandler = 0;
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

// The print dialog lists only printers a job can go to: GTK's "Print to
// File" (the "file" print backend) writes what the application itself
// draws, and a job here goes to a print queue. GTK reads the list of
// backends each time it makes a print dialog.
void LeaveOutFilePrinting() {
  GtkSettings* Settings = gtk_settings_get_default();
  if (Settings == nullptr) return;
  gchar* Backends = nullptr;
  g_object_get(Settings, "gtk-print-backends", &Backends, nullptr);
  std::string Kept;
  gchar** Names = g_strsplit(Backends != nullptr ? Backends : "cups", ",", -1);
  for (gchar** N = Names; *N != nullptr; ++N) {
    const std::string Name = g_strstrip(*N);
    if (Name.empty() || Name == "file") continue;
    Kept += (Kept.empty() ? "" : ",") + Name;
  }
  g_strfreev(Names);
  if (Kept.empty()) Kept = "cups";
  if (Backends == nullptr || Kept != Backends)
    g_object_set(Settings, "gtk-print-backends", Kept.c_str(), nullptr);
  g_free(Backends);
}

void LogUnshown(const std::string& Title, const std::string& Text) {
  ProcessLog().Info("Not shown (closing): " + Title + ": " + Text);
}

// "ShowJobErrors", on when missing or when there are no settings.
bool JobErrorsShown(const TSettings* Settings) {
  return Settings == nullptr || Settings->GetBool("ShowJobErrors", true);
}

// Text cut to Limit bytes at a character boundary, with "..." when cut;
// control characters but line breaks and tabs become spaces.
std::string ShortText(const std::string& Text, size_t Limit) {
  std::string Out;
  const size_t End = Utf8CutLength(Text, Limit);
  Out.reserve(End + 3);
  for (size_t I = 0; I < End; ++I) {
    const auto C = static_cast<unsigned char>(Text[I]);
    Out += (C < 0x20 && C != '\n' && C != '\t') || C == 0x7F ? ' ' : static_cast<char>(C);
  }
  if (End < Text.size()) Out += "...";
  // GTK shows valid UTF-8 only.
  gchar* Valid = g_utf8_make_valid(Out.c_str(), static_cast<gssize>(Out.size()));
  Out = Valid;
  g_free(Valid);
  return Out;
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
  // The provider styles this one widget, whose style context keeps its own reference.
  g_object_unref(Css);
}

}  // namespace

TGtkUserInterface::TGtkUserInterface(const TSettings* Settings) : Settings(Settings) {}

// Waiting callers get their answer while the object and its list still exist.
TGtkUserInterface::~TGtkUserInterface() { CloseAll(); }

void TGtkUserInterface::CloseAll() {
  Closed = true;
  CloseErrors();
  // Each answers as closed by its close button; an answer may open another
  // dialog, which is answered at once now that Closed is set.
  while (!Open.empty()) gtk_dialog_response(Open.front()->Dialog, GTK_RESPONSE_DELETE_EVENT);
}

void TGtkUserInterface::OnResponse(GtkDialog* Dialog, gint Response, gpointer P) {
  auto* Entry = static_cast<TOpenDialog*>(P);
  TGtkUserInterface* Self = Entry->Owner;
  // Taken off the list first, so that an answer calling CloseAll() does not respond to this dialog
  // again.
  Self->Open.erase(std::find(Self->Open.begin(), Self->Open.end(), Entry));
  // A further response must not reach the entry, which is deleted on return.
  g_signal_handler_disconnect(Dialog, Entry->ResponseHandler);
  g_signal_handler_disconnect(Dialog, Entry->KeepAliveHandler);
  gtk_widget_hide(GTK_WIDGET(Dialog));
  std::unique_ptr<TOpenDialog> Owned(Entry);
  // An exception must not cross GTK's signal emission.
  try {
    Owned->Answer(Dialog, Response);
  } catch (const std::exception& E) {
    ProcessLog().Error(std::string("Answering a dialog failed: ") + E.what());
  }
  gtk_widget_destroy(GTK_WIDGET(Dialog));
}

// Takes over the dialog: callers must not destroy it themselves, since OnResponse() does so after
// the answer.
void TGtkUserInterface::Present(GtkDialog* Dialog,
                                std::function<void(GtkDialog*, int Response)> Answer) {
  auto* Entry = new TOpenDialog{this, Dialog, std::move(Answer)};
  Open.push_back(Entry);
  // The close button and Esc answer GTK_RESPONSE_DELETE_EVENT.
  Entry->ResponseHandler = g_signal_connect(Dialog, "response", G_CALLBACK(OnResponse), Entry);
  // GtkDialog answers the close button with GTK_RESPONSE_DELETE_EVENT but
  // would then destroy itself; the answer still reads its controls.
  Entry->KeepAliveHandler = g_signal_connect(Dialog, "delete-event", G_CALLBACK(gtk_true), nullptr);
  // The dialogs have no parent window, so they are centred on the screen and asked to stay above
  // other windows.
  gtk_window_set_modal(GTK_WINDOW(Dialog), TRUE);
  gtk_window_set_position(GTK_WINDOW(Dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(Dialog), TRUE);
  gtk_window_present(GTK_WINDOW(Dialog));
  // Comes last, because a hook that answers the dialog at once frees Entry.
  if (OnDialogShown) OnDialogShown(GTK_WINDOW(Dialog));
}

void TGtkUserInterface::ShowMessageAsync(const std::string& Title, const std::string& Text,
                                         TDialogKind Kind, unsigned Buttons, TMessageDone Done) {
  if (Closed) {
    LogUnshown(Title, Text);
    if (Done) Done(ClosedAnswer(Buttons));
    return;
  }
  // Without a known button the box would have nothing to click, so it gets OK.
  if ((Buttons & (mbOK | mbCancel | mbYes | mbNo | mbAbort | mbRetry | mbIgnore)) == 0)
    Buttons = mbOK;
  // The text goes in as an argument, so a percent sign in it is not read as a format.
  GtkWidget* Box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, MessageType(Kind),
                                          GTK_BUTTONS_NONE, "%s", Text.c_str());
  gtk_window_set_title(GTK_WINDOW(Box), Title.c_str());
  gtk_window_set_role(GTK_WINDOW(Box), "zelvio-message");
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(Box), FALSE);
  // The default button is the first one laid out unless OK or Yes is present. Yes, No and Cancel
  // are added as No, Cancel, Yes: First starts as No, stays so at Cancel and ends as Yes. Abort,
  // Retry and Ignore leave it at Abort.
  int First = 0;
  for (const auto& [Button, Label] : ButtonLabels)
    if (Buttons & Button) {
      gtk_dialog_add_button(GTK_DIALOG(Box), Label, static_cast<int>(Button));
      if (First == 0 || Button == mbOK || Button == mbYes) First = static_cast<int>(Button);
    }
  gtk_dialog_set_default_response(GTK_DIALOG(Box), First);
  // The button values double as response ids. GTK's own ids are negative, so a positive response
  // is a button, and the rest, such as the close button, becomes the closed answer for the buttons
  // shown.
  Present(GTK_DIALOG(Box), [Buttons, Done = std::move(Done)](GtkDialog*, int Response) {
    if (Done) Done(Response > 0 ? static_cast<TDialogButton>(Response) : ClosedAnswer(Buttons));
  });
}

// Done receives whether the site is allowed and whether to remember the choice. Only Allow makes
// the first true; Block, Esc and the close button refuse.
void TGtkUserInterface::AskSiteAsync(const std::string& SiteKey, TSiteDone Done) {
  if (Closed) {
    LogUnshown("Zelvio",
               "Refused \"" + (SiteKey.empty() ? std::string(UnknownWebsite) : SiteKey) + "\"");
    if (Done) Done(false, false);
    return;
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
  // The label parses its string as markup; escaping keeps an ampersand or angle bracket in the key
  // as plain text.
  gchar* Markup = g_markup_printf_escaped("<span size='x-large' weight='bold'>%s</span>",
                                          SiteKey.empty() ? UnknownWebsite : SiteKey.c_str());
  gtk_label_set_markup(GTK_LABEL(lblSite), Markup);
  g_free(Markup);
  // A long name is shortened in the middle, so its start and end stay visible and it does not
  // widen the form.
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
  const bool CanRemember = !SiteKey.empty();
  Present(GTK_DIALOG(Form),
          [chkRemember, CanRemember, Done = std::move(Done)](GtkDialog*, int Response) {
            // The check button can still be read, because the dialog is destroyed after the
            // answer. The mark counts for a refusal too: Block with it ticked gives Done(false,
            // true).
            const bool Remember =
                CanRemember && gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(chkRemember));
            if (Done) Done(Response == GTK_RESPONSE_YES, Remember);
          });
}

void TGtkUserInterface::ShowPrintDialogAsync(TPrintDialogDone Done) {
  if (Closed) {
    LogUnshown("Print", "the print dialog; the printing is cancelled");
    if (Done) Done(TPrintDialogResult{});
    return;
  }
  LeaveOutFilePrinting();
  GtkWidget* Dialog = gtk_print_unix_dialog_new("Print", nullptr);
  gtk_window_set_role(GTK_WINDOW(Dialog), "zelvio-print");
  // The job's own settings decide the rest: only the printer and the
  // copies are asked for.
  gtk_print_unix_dialog_set_manual_capabilities(GTK_PRINT_UNIX_DIALOG(Dialog),
                                                GTK_PRINT_CAPABILITY_COPIES);
  gtk_print_unix_dialog_set_embed_page_setup(GTK_PRINT_UNIX_DIALOG(Dialog), FALSE);
  Present(GTK_DIALOG(Dialog), [Done = std::move(Done)](GtkDialog* Shown, int Response) {
    TPrintDialogResult Result;
    auto* Print = GTK_PRINT_UNIX_DIALOG(Shown);
    GtkPrinter* Chosen = gtk_print_unix_dialog_get_selected_printer(Print);
    // A printer that is no print queue (another backend's file or preview
    // printer) cannot take the job: the dialog counts as cancelled.
    if (Response == GTK_RESPONSE_OK && Chosen != nullptr && gtk_printer_is_virtual(Chosen))
      ProcessLog().Warning(std::string("Print dialog: \"") + gtk_printer_get_name(Chosen) +
                           "\" is not a print queue; the printing is cancelled");
    else if (Response == GTK_RESPONSE_OK && Chosen != nullptr) {
      Result.Accepted = true;
      // The CUPS backend names a printer by its queue.
      Result.PrinterName = gtk_printer_get_name(Chosen);
      if (GtkPrintSettings* Settings = gtk_print_unix_dialog_get_settings(Print)) {
        Result.Copies = std::max(1, gtk_print_settings_get_n_copies(Settings));
        g_object_unref(Settings);
      }
    }
    if (Done) Done(Result);
  });
}

void TGtkUserInterface::ShowErrorNotice(const std::string& Title, const std::string& Text) {
  const std::string Shown = ShortText(Text, ErrorTextLimit);
  if (Closed || !JobErrorsShown(Settings)) {
    ProcessLog().Error(Title + ": " + Shown);
    return;
  }
  if (!Errors) {
    // One plain window: no modality, not kept above, and it does not take
    // the keyboard from what the person is doing when it appears.
    Errors = std::make_unique<TErrorList>();
    GtkWidget* Window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    Errors->Window = Window;
    gtk_window_set_title(GTK_WINDOW(Window), Title.c_str());
    gtk_window_set_role(GTK_WINDOW(Window), "zelvio-errors");
    gtk_window_set_default_size(GTK_WINDOW(Window), 480, 280);
    gtk_window_set_focus_on_map(GTK_WINDOW(Window), FALSE);
    gtk_window_set_icon_name(GTK_WINDOW(Window), "dialog-error");
    GtkWidget* Box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    g_object_set(Box, "margin", 12, nullptr);
    Errors->Summary = gtk_label_new(nullptr);
    gtk_widget_set_name(Errors->Summary, "lblErrorCount");
    gtk_label_set_xalign(GTK_LABEL(Errors->Summary), 0);
    gtk_box_pack_start(GTK_BOX(Box), Errors->Summary, FALSE, FALSE, 0);
    GtkWidget* Scroll = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(Scroll), GTK_POLICY_NEVER,
                                   GTK_POLICY_AUTOMATIC);
    Errors->List = gtk_label_new(nullptr);
    gtk_widget_set_name(Errors->List, "lblErrors");
    gtk_label_set_xalign(GTK_LABEL(Errors->List), 0);
    gtk_label_set_yalign(GTK_LABEL(Errors->List), 0);
    gtk_label_set_line_wrap(GTK_LABEL(Errors->List), TRUE);
    gtk_label_set_line_wrap_mode(GTK_LABEL(Errors->List), PANGO_WRAP_WORD_CHAR);
    gtk_label_set_selectable(GTK_LABEL(Errors->List), TRUE);
    gtk_container_add(GTK_CONTAINER(Scroll), Errors->List);
    gtk_box_pack_start(GTK_BOX(Box), Scroll, TRUE, TRUE, 0);
    GtkWidget* Buttons = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
    gtk_button_box_set_layout(GTK_BUTTON_BOX(Buttons), GTK_BUTTONBOX_END);
    GtkWidget* Close = gtk_button_new_with_mnemonic("_Close");
    gtk_widget_set_name(Close, "btnClose");
    gtk_container_add(GTK_CONTAINER(Buttons), Close);
    gtk_box_pack_start(GTK_BOX(Box), Buttons, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(Window), Box);
    // The close button and the window's own close: the list goes; the
    // next error opens a new one.
    auto OnClose =
        +[](GtkWidget*, gpointer Self) { static_cast<TGtkUserInterface*>(Self)->CloseErrors(); };
    g_signal_connect(Close, "clicked", G_CALLBACK(OnClose), this);
    g_signal_connect(Window, "delete-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer Self) -> gboolean {
                       static_cast<TGtkUserInterface*>(Self)->CloseErrors();
                       return TRUE;
                     }),
                     this);
  }
  Errors->Newest.push_front(Shown);
  if (Errors->Newest.size() > ListedErrors) Errors->Newest.pop_back();
  ++Errors->Count;
  // A burst is drawn once, when the main loop is idle again.
  if (Errors->Refresh == 0) Errors->Refresh = g_idle_add(RefreshErrors, this);
}

gboolean TGtkUserInterface::RefreshErrors(gpointer P) {
  auto* Self = static_cast<TGtkUserInterface*>(P);
  TErrorList& E = *Self->Errors;
  E.Refresh = 0;
  const std::string Summary =
      E.Count == 1
          ? std::string("An error occurred:")
          : std::to_string(E.Count) + " errors occurred" +
                (E.Count > E.Newest.size() ? "; the newest " + std::to_string(E.Newest.size()) + ":"
                                           : std::string(", the newest first:"));
  gtk_label_set_text(GTK_LABEL(E.Summary), Summary.c_str());
  std::string List;
  for (const auto& Text : E.Newest) List += (List.empty() ? "" : "\n\n") + Text;
  gtk_label_set_text(GTK_LABEL(E.List), List.c_str());
  if (!gtk_widget_get_visible(E.Window)) {
    gtk_window_set_position(GTK_WINDOW(E.Window), GTK_WIN_POS_CENTER);
    gtk_widget_show_all(E.Window);
  }
  return G_SOURCE_REMOVE;
}

void TGtkUserInterface::CloseErrors() {
  if (!Errors) return;
  if (Errors->Refresh != 0) g_source_remove(Errors->Refresh);
  gtk_widget_destroy(Errors->Window);
  Errors.reset();
}

GtkWindow* TGtkUserInterface::ErrorWindow() const {
  return Errors ? GTK_WINDOW(Errors->Window) : nullptr;
}

uint64_t TGtkUserInterface::ErrorCount() const { return Errors ? Errors->Count : 0; }

}  // namespace zelvio
