// How the toolkit's widgets that only show a text (labels, read-only fields,
// list and tree cells, combo box items, message boxes) show it: in the safe
// form of core/showntext.h, and a long text ellipsized or broken rather than
// widening its window past the screen. Fields the user edits show it in the
// same form and give back the text as it came while the user has not changed
// it: what is saved without an edit is what was there.
#pragma once
#include <string>
#include <string_view>

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkTreeViewColumn GtkTreeViewColumn;
typedef struct _GtkCellRenderer GtkCellRenderer;

// Sets a label's text in its safe form (lines kept). A line (in a wrapping
// label, a word) wider than half the screen makes the label half the screen
// wide, ellipsized in the middle (broken between characters when it wraps).
void setLabelText(GtkWidget* label, std::string_view text);
// Sets an entry's or a text view's text in its safe form (a text view's
// lines kept), editable or not.
void setFieldText(GtkWidget* field, std::string_view text);
// An entry's or a text view's text: the text setFieldText was given while
// the field still shows exactly its safe form, else what the field holds.
std::string fieldText(GtkWidget* field);
// The text cells of a list or tree column show the model's column
// `modelColumn` as one-line names, ellipsized in the middle when the column
// is narrower.
void showColumnText(GtkTreeViewColumn* column, GtkCellRenderer* cell, int modelColumn);
// A combo box's items (in its list and its popup) as one-line names of at
// most kShownItemChars characters, so that it never grows wider than that.
void showComboItems(GtkWidget* combo);
// The width in pixels a list or tree column needs to show every row's cells
// whole (its text cells not ellipsized).
int columnNeed(GtkTreeViewColumn* column);
