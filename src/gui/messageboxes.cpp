/*
 * Talks to the user in two ways: GTK dialogs, which runDialog shows, waits for and destroys, and
 * an error window built from toolkit widgets with its own event loop. Both hold up the calling
 * code until an answer, a close or the end of the program. One save requester may wait hidden in a
 * single slot, filled stepwise by prepareSaveRequester and emptied by saveRequester when the
 * values match. guiSaveTo joins requester, overwrite question and copy into one save. Off the GUI
 * thread no dialog is shown, and installGuiDialogs hooks the dialogs into the program's message
 * and save handlers.
 */
#include "gui/messageboxes.h"

#include <gtk/gtk.h>
#include <sys/stat.h>

#include "core/appstate.h"
#include "core/datapaths.h"
#include "core/dpiscale.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/lang.h"
#include "core/log.h"
#include "core/showntext.h"
#include "core/saveto.h"
#include "gui/dialogs/modal.h"
#include "gui/toolkit/scaled.h"
#include "gui/toolkit/textfit.h"
#include "gui/toolkit/toolkit.h"
#include "protocol/boxrequest.h"

namespace {

// Null when no toolkit window is active or it has no GTK handle; the dialog then opens without a
// parent.
GtkWindow* focusedParent() {
  int64_t active = activeWindow();
  GtkWidget* w = active ? windowHandle(active) : nullptr;
  return w ? GTK_WINDOW(w) : nullptr;
}

// Runs a GTK dialog on the toolkit's loop until it answers, then destroys it:
// the one owner that does. A close from the title bar or Escape answers
// "deleted", and GTK would destroy the dialog itself right after; it is kept
// for us instead. `chosen`, when given, gets the file a file chooser accepted.
// Window events of other windows keep queueing meanwhile.
gint runDialog(GtkWidget* dialog, std::string* chosen = nullptr) {
  // Shared with the response handler through its address. When the program ends before an answer,
  // `answer` stays GTK_RESPONSE_NONE and the chosen file stays empty, so callers see neither a Yes
  // nor a path.
  struct State {
    gint answer = GTK_RESPONSE_NONE;
    bool done = false;
    std::string* chosen = nullptr;
  } state;
  state.chosen = chosen;
  gulong answered = g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint r, gpointer p) {
                                       auto* s = static_cast<State*>(p);
                                       if (s->chosen && r == GTK_RESPONSE_ACCEPT) {
                                         // GTK hands over ownership of this string: it is copied
                                         // first and then freed, and it can be null even on
                                         // accept.
                                         gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
                                         if (file) *s->chosen = file;
                                         g_free(file);
                                       }
                                       s->answer = r;
                                       s->done = true;
                                     }),
                                     &state);
  gulong kept = g_signal_connect(dialog, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) {
                                   return gboolean{TRUE};
                                 }),
                                 nullptr);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_widget_show_all(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
  // Unanswered when the program is asked to end: nobody is there to answer.
  while (!state.done && !appState.quitFlag.requested()) g_main_context_iteration(nullptr, TRUE);
  // The response handler holds a pointer into this stack frame, so it is cut off before the dialog
  // is destroyed and the frame goes away.
  g_signal_handler_disconnect(dialog, answered);
  g_signal_handler_disconnect(dialog, kept);
  gtk_widget_destroy(dialog);
  pumpWindowEvents();
  return state.answer;
}

GtkWidget* newMessageDialog(std::string_view title, std::string_view text, GtkMessageType type, GtkButtonsType buttons) {
  // "%s": the text is never a format, nor markup. It carries other members'
  // names and the provider's words: shown safe, in a label fitted to them.
  GtkWidget* d = gtk_message_dialog_new(focusedParent(), GTK_DIALOG_MODAL, type, buttons, "%s",
                                        shownText(text).c_str());
  GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(d));
  GList* labels = gtk_container_get_children(GTK_CONTAINER(area));
  // The first child of the message area is the main text label. It is set again from the raw text
  // through setLabelText, which does the fitting that the constructor call above does not.
  if (labels && GTK_IS_LABEL(labels->data)) setLabelText(GTK_WIDGET(labels->data), text);
  g_list_free(labels);
  gtk_window_set_title(GTK_WINDOW(d), std::string(title).c_str());
  gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
  return d;
}

// Works on its own copy, so that a single search for '/' is enough to split folder and name
// afterwards.
std::string forwardSlashes(std::string s) {
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

// A folder counts as existing too. Any failure of stat, not only a missing file, gives false, and
// a link is judged by what it points to.
bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace


int64_t messageBox(std::string_view title, std::string_view text, bool error) {
  if (!onGuiThread()) return 0;
  (void)runDialog(newMessageDialog(title, text, error ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO, GTK_BUTTONS_OK));
  return 0;
}

// Only an explicit Yes gives 1. No, closing the box, the program ending and a call off the GUI
// thread all give 0, so ask such that 0 is the harmless answer.
int64_t askYesNo(std::string_view title, std::string_view text) {
  if (!onGuiThread()) return 0;
  return runDialog(newMessageDialog(title, text, GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO)) == GTK_RESPONSE_YES ? 1 : 0;
}

// A negative code has no text of its own: the detail leads, followed by message 2001 with its NO
// value set to "0". Other codes get both texts looked up from the code, with the detail and the
// two values passed along.
void errorDialogTexts(int64_t code, const std::string& detail, const std::string& value1, const std::string& value2,
                      std::string* message, std::string* additional) {
  if (code < 0) {
    *message = detail + "\n\n" + getErrorMessage(2001, {{"NO", "0"}});
    *additional = getErrorMessage(2004);
  } else {
    *message = errorCodeText(code, detail, value1, value2);
    *additional = serverErrorText(code, detail, value1, value2);
  }
}

int64_t guiErrorDialog(int64_t code, const std::string& detail, const std::string& value1, const std::string& value2) {
  if (!onGuiThread()) return 0;
  // Loaded for the first dialog and reused by later ones; fontText alone tells whether that has
  // happened.
  static int64_t fontText = 0, fontBold = 0, fontSmall = 0;
  if (!fontText) {
    fontText = loadFont("FreeSans", 10);
    fontBold = loadFont("FreeSans", 10, WG_BOLD);
    fontSmall = loadFont("FreeSans", 9);
  }
  ModalOver modal(activeWindow());
  const int64_t parent = modal.parent();
  ScaledLayout layout;
  // Created invisible and shown only once all widgets are in place. Positions and sizes here are
  // the unscaled ones of a 410 by 260 layout: the rows end at 110, 130, 220 and 250, and the text
  // columns end at 400.
  int64_t win = openScaledWindow(layout, -1, -1, 410, 260, getErrorMessage(2000),
                                 WF_SYSMENU | WF_TITLEBAR | WF_SCREEN_CENTERED | WF_INVISIBLE, parent);
  if (!win) return 0;
  layout.window = win;
  std::string message, additional;
  errorDialogTexts(code, detail, value1, value2, &message, &additional);

  int64_t image = createScaledImageWidget(layout, 5, 5, 68, 68, 0);
  if (GtkWidget* img = widgetHandle(image)) {
    gtk_image_set_from_icon_name(GTK_IMAGE(img), "dialog-error", GTK_ICON_SIZE_DIALOG);
    gtk_image_set_pixel_size(GTK_IMAGE(img), 64);
  }
  // A copy, so that changing the font for the texts leaves the buttons, made from `layout`, with
  // the font they had.
  ScaledLayout textLayout = layout;
  textLayout.font = fontText;
  (void)layoutMessageBox(textLayout, 80, 5, 320, 105, message, 0);
  textLayout.font = fontBold;
  (void)layoutMessageBox(textLayout, 10, 115, 390, 15, getErrorMessage(2002), 0);
  textLayout.font = fontSmall;
  (void)createScaledEditor(textLayout, 10, 135, 390, 85, additional, WG_READONLY);
  int64_t ok = createScaledButton(layout, 10, 225, 120, 25, getErrorMessage(2003), 0);
  int64_t copy = createScaledButton(layout, 175, 225, 225, 25, getErrorMessage(2005), 0);
  // Escape arrives as a menu event with the id 777, which the loop below treats like closing the
  // window.
  addKeyboardShortcut(win, GDK_KEY_Escape, 777);
  hideWindow(win, false);
  stickyWindow(win, true);
  setActiveWindow(win);

  bool quit = false;
  // isWindow ends the loop as well when the window is destroyed by something other than this code.
  while (!quit && isWindow(win)) {
    int64_t ev = waitWindowEvent(-1);
    if (ev == WE_QUIT) break;
    // Events taken here for other windows are dropped, not handed on, as long as the dialog is
    // open.
    if (eventWindow() != win) continue;
    if (ev == WE_CLOSE || (ev == WE_MENU && eventMenu() == 777)) quit = true;
    if (ev == WE_WIDGET && eventType() == WT_LEFT_CLICK && eventWidget() == ok) quit = true;
    if (ev == WE_WIDGET && eventType() == WT_LEFT_CLICK && eventWidget() == copy) {
      // Copies the same two texts the dialog shows and confirms in a nested box; the dialog itself
      // stays open afterwards.
      setClipboardText(message + "\n\n" + additional);
      (void)messageBox(getErrorMessage(2005), getErrorMessage(2006), false);
    }
    g_usleep(1000);
  }
  closeWindow(win);
  modal.end();
  return 0;
}

namespace {

// A save requester with every value it shows, not yet on screen.
GtkWidget* newSaveRequester(const std::string& title, const std::string& defaultPath, const std::string& filter,
                            int64_t preselected) {
  GtkWidget* d = gtk_file_chooser_dialog_new(title.c_str(), focusedParent(), GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
                                             GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(d);
  // Asking about an existing file is the caller's, once.
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, FALSE);
  // Splits after the last slash: "/home/a/b.txt" gives the folder "/home/a/" and the name "b.txt".
  // Without a slash the whole string is the name and GTK picks the folder.
  size_t slash = defaultPath.find_last_of('/');
  if (slash != std::string::npos) {
    gtk_file_chooser_set_current_folder(chooser, defaultPath.substr(0, slash + 1).c_str());
    gtk_file_chooser_set_current_name(chooser, defaultPath.substr(slash + 1).c_str());
  } else {
    gtk_file_chooser_set_current_name(chooser, defaultPath.c_str());
  }
  int64_t index = 0;
  // Takes one label and pattern pair per round. For ".txt|*.txt|*|*" the first round has bar 4 and
  // end 10, giving ".txt" with "*.txt"; the second starts at 11, finds no further bar and gives
  // "*" with "*". A trailing label without a pattern is ignored.
  for (size_t start = 0; start <= filter.size();) {
    size_t bar = filter.find('|', start);
    if (bar == std::string::npos) break;
    size_t end = filter.find('|', bar + 1);
    std::string label = filter.substr(start, bar - start);
    std::string pattern = filter.substr(bar + 1, end == std::string::npos ? std::string::npos : end - bar - 1);
    GtkFileFilter* ff = gtk_file_filter_new();
    gtk_file_filter_set_name(ff, label.c_str());
    gtk_file_filter_add_pattern(ff, pattern.c_str());
    gtk_file_chooser_add_filter(chooser, ff);
    // `preselected` counts the pairs from 0; a number outside the list leaves the choice of filter
    // to GTK.
    if (index++ == preselected) gtk_file_chooser_set_filter(chooser, ff);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return d;
}

// The one save requester made ahead, hidden, with the values it was made for.
struct PreparedRequester {
  GtkWidget* dialog = nullptr;
  std::string title, path, filter;
  int64_t preselected = 0;
  int steps = 0;  // how far its preparation went
};

PreparedRequester& preparedRequester() {
  static PreparedRequester prepared;
  return prepared;
}

bool preparedFor(const PreparedRequester& p, std::string_view title, std::string_view path, std::string_view filter,
                 int64_t preselected) {
  return p.dialog && p.title == title && p.path == path && p.filter == filter && p.preselected == preselected;
}

// Hands the prepared requester over (null when there is none) and empties the
// slot.
GtkWidget* takePreparedRequester() {
  PreparedRequester& p = preparedRequester();
  GtkWidget* d = p.dialog;
  // The weak pointer has to go before the slot is reused: otherwise destroying this dialog later
  // would write null over whatever requester the slot holds by then.
  if (d) g_object_remove_weak_pointer(G_OBJECT(d), reinterpret_cast<gpointer*>(&p.dialog));
  p = PreparedRequester{};
  return d;
}

}  // namespace

void prepareSaveRequester(std::string_view title, std::string_view defaultPath, std::string_view filter,
                          int64_t preselected) {
  if (!onGuiThread()) return;
  PreparedRequester& p = preparedRequester();
  // Also true after the dialog was destroyed from outside, since the weak pointer has set it to
  // null by then.
  if (!preparedFor(p, title, defaultPath, filter, preselected)) {
    dropPreparedRequester();
    p.title = title;
    p.path = defaultPath;
    p.filter = filter;
    p.preselected = preselected;
    p.dialog = newSaveRequester(p.title, p.path, p.filter, p.preselected);
    // A requester destroyed from outside (its windows torn down) empties the slot.
    g_object_add_weak_pointer(G_OBJECT(p.dialog), reinterpret_cast<gpointer*>(&p.dialog));
    p.steps = 1;
    return;
  }
  if (p.steps == 1) {
    // Its window on the display, not shown yet.
    gtk_widget_realize(p.dialog);
  } else if (p.steps == 2) {
    // Styles and sizes of everything in it.
    gtk_widget_get_preferred_size(p.dialog, nullptr, nullptr);
  } else {
    return;
  }
  // Runs from 1 after building to 3 after layout, where the branch above returns early from then
  // on.
  ++p.steps;
}

void dropPreparedRequester() {
  if (GtkWidget* d = takePreparedRequester()) gtk_widget_destroy(d);
}

std::string saveRequester(std::string_view title, std::string_view defaultPath, std::string_view filter,
                          int64_t preselected) {
  if (!onGuiThread()) return "";
  PreparedRequester& p = preparedRequester();
  GtkWidget* d = nullptr;
  // The values must match exactly. On any difference the prepared requester is destroyed and a new
  // one built on the spot, which is slower but shows the right values.
  if (preparedFor(p, title, defaultPath, filter, preselected)) {
    d = takePreparedRequester();
    // Made while another window had the focus: it belongs to this one.
    GtkWindow* parent = focusedParent();
    if (gtk_window_get_transient_for(GTK_WINDOW(d)) != parent) gtk_window_set_transient_for(GTK_WINDOW(d), parent);
  } else {
    dropPreparedRequester();
    d = newSaveRequester(std::string(title), std::string(defaultPath), std::string(filter), preselected);
  }
  std::string chosen;
  (void)runDialog(d, &chosen);
  // Empty unless the user accepted with a file name, so cancelling, closing and the program ending
  // look alike to the caller.
  return chosen;
}

int64_t guiSaveTo(const std::string& source, const std::string& suggestedName) {
  std::string suggested = forwardSlashes(suggestedName);
  std::string ext = PathExtension(suggested);
  // For "report.pdf" this gives ".pdf|*.pdf|*|*": the file's own type first, which is the
  // preselected one, then everything.
  std::string filter = "." + ext + "|*." + ext + "|*|*";
  size_t slash = suggested.find_last_of('/');
  // The folder comes from the last save and only the name from the suggestion. The two are joined
  // without a separator, so the setting has to end in a slash.
  std::string defaultPath = forwardSlashes(getSetting("savePath")) +
                            (slash == std::string::npos ? suggested : suggested.substr(slash + 1));
  // Each refusal to overwrite opens the requester again with the same defaults. The bound keeps
  // the loop finite; running out of rounds counts as cancelled.
  for (int round = 0; round < 1000; ++round) {
    std::string target = saveRequester(appText(119), defaultPath, filter, 0);
    if (target.empty()) return 0;
    // Done before the existence test, so that the overwrite question is about the file that will
    // really be written: "report" becomes "report.pdf" first.
    if (PathExtension(target).empty() && !ext.empty()) target += "." + ext;
    if (exists(target) && askYesNo(appName, appText(189)) != 1) continue;
    // Readable by others, as a file the user saves normally is.
    if (copyFileReplacing(source, target, 0644) != 0) {
      VLOG(LL_CRIT, "Failed to copy " + source + " to " + target);
      return 70;
    }
    // Remembered only after a successful copy, and with the trailing slash that the joining above
    // relies on.
    setSetting("savePath", target.substr(0, target.find_last_of('/') + 1));
    return 0;
  }
  return 0;
}

void installGuiDialogs() {
  MessageSink sink;
  // Tells the sink whether the calling thread is the one that can show dialogs.
  sink.here = [] { return onGuiThread(); };
  sink.errorBox = [](const std::string& text) { return messageBox("Error", text, true); };
  sink.infoBox = [](const std::string& text) { return messageBox("Info", text, false); };
  sink.errorDialog = guiErrorDialog;
  setMessageSink(std::move(sink));
  setSaveToHandler(guiSaveTo);
}
