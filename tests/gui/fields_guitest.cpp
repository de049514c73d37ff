// Fields that show texts from outside, and the scaled creators of the error
// dialog, on a real window under the window manager: what the field shows is
// read from GTK, what the program gets back through the toolkit, and typing
// goes key by key through XTest.
#include <gtk/gtk.h>

#include <string>
#include <utility>
#include <vector>

#include "core/dpiscale.h"
#include "core/xmldialog.h"
#include "gui/toolkit/scaled.h"
#include "gui/toolkit/toolkit.h"
#include "guitest.h"

namespace {

using namespace vt;

class Fields : public WindowsTest {};

const char* kFields = R"(<window text="fields" flags="sysmenu titlebar">
  <vbox>
    <string id="12" name="entry" width="300"/>
    <editor id="13" name="editor" width="300" height="80" flags="wrap"/>
    <string id="14" name="readonly" width="300" flags="readonly"/>
  </vbox>
</window>)";

std::string gtkText(int64_t widget) { return gtkFieldText(widgetHandle(widget)); }

struct FieldCase {
  int64_t widget;
  std::string given, shown;
};

TEST_F(Fields, ATextFromOutsideShowsWhatItIsAndComesBackUnchangedUntilEdited) {
  XmlDialog def = parseXmlDialog(kFields);
  ASSERT_TRUE(def.ok()) << def.message;
  int64_t win = track(dialogOpen(def, 0));
  ASSERT_NE(win, 0) << dialogError();
  ASSERT_TRUE(shown(win));
  const FieldCase cases[] = {
      {12, "Evil\u202Etxt.exe", "Evil<U+202E>txt.exe"},
      {12, "inv\u200Boice\tlist", "inv<U+200B>oice list"},
      {12, "Team", "Team"},
      {13, "line one\nread\u202Ethis\u2066 \u00ADsoft", "line one\nread<U+202E>this<U+2066> <U+00AD>soft"},
      {14, "ro\u202Eof", "ro<U+202E>of"},
  };
  for (const FieldCase& c : cases) {
    setWidgetText(c.widget, c.given);
    EXPECT_EQ(gtkText(c.widget), c.shown) << c.given;
    // Saved without an edit: exactly what came.
    EXPECT_EQ(widgetText(c.widget), c.given) << c.given;
  }

  // An edit the user types is what the program gets, as typed.
  setWidgetText(12, "Evil\u202Etxt.exe");
  ASSERT_TRUE(clickToType(12));
  // The caret at the end before typing: a loaded machine may hand the click
  // and the key over late.
  auto* entry = GTK_EDITABLE(widgetHandle(12));
  auto caretAtEnd = [&] {
    return gtk_editable_get_position(entry) == g_utf8_strlen(gtkText(12).c_str(), -1);
  };
  ASSERT_TRUE(xtestKey("End"));
  for (int i = 0; i < 200 && !caretAtEnd(); ++i) settle(10);
  ASSERT_TRUE(caretAtEnd());
  ASSERT_TRUE(xtestType("2"));
  for (int i = 0; i < 200 && (gtkText(12) != "Evil<U+202E>txt.exe2" || !caretAtEnd()); ++i) settle(10);
  EXPECT_EQ(widgetText(12), "Evil<U+202E>txt.exe2");
  ASSERT_TRUE(caretAtEnd());
  // Typed back to what it showed: unchanged again.
  ASSERT_TRUE(xtestKey("BackSpace"));
  for (int i = 0; i < 200 && gtkText(12) != "Evil<U+202E>txt.exe"; ++i) settle(10);
  EXPECT_EQ(widgetText(12), "Evil\u202Etxt.exe");

  // A text of the program's own is not remembered from before.
  setWidgetText(12, "plain");
  EXPECT_EQ(widgetText(12), "plain");
  ASSERT_TRUE(xtestKey("End"));
  for (int i = 0; i < 200 && !caretAtEnd(); ++i) settle(10);
  ASSERT_TRUE(xtestType("s"));
  for (int i = 0; i < 200 && gtkText(12) != "plains"; ++i) settle(10);
  EXPECT_EQ(widgetText(12), "plains");
}

GtkWrapMode wrapOf(int64_t editor) { return gtk_text_view_get_wrap_mode(GTK_TEXT_VIEW(widgetHandle(editor))); }

TEST_F(Fields, EditorWrapChangesOnlyForZeroAndOneAndKeepsTheText) {
  XmlDialog def = parseXmlDialog(kFields);
  ASSERT_TRUE(def.ok()) << def.message;
  int64_t win = track(dialogOpen(def, 0));
  ASSERT_NE(win, 0) << dialogError();
  const std::string text = "words that wrap \u202Ehere";
  setWidgetText(13, text);
  const std::pair<int64_t, GtkWrapMode> steps[] = {
      {0, GTK_WRAP_NONE}, {2, GTK_WRAP_NONE}, {-1, GTK_WRAP_NONE}, {1, GTK_WRAP_WORD_CHAR},
      {2, GTK_WRAP_WORD_CHAR}, {7, GTK_WRAP_WORD_CHAR}, {0, GTK_WRAP_NONE},
  };
  for (const auto& [mode, wrap] : steps) {
    setEditorWrap(13, mode);
    EXPECT_EQ(wrapOf(13), wrap) << mode;
    EXPECT_EQ(widgetText(13), text) << mode;
  }
}

// The colour a widget's own style gives its background (0xBBGGRR).
int64_t backgroundOf(int64_t widget) {
  GtkStyleContext* style = gtk_widget_get_style_context(widgetHandle(widget));
  GdkRGBA* back = nullptr;
  gtk_style_context_get(style, gtk_style_context_get_state(style), GTK_STYLE_PROPERTY_BACKGROUND_COLOR, &back,
                        nullptr);
  if (!back) return -1;
  auto byte = [](double v) { return static_cast<int64_t>(v * 255 + 0.5); };
  int64_t bgr = byte(back->red) | (byte(back->green) << 8) | (byte(back->blue) << 16);
  gdk_rgba_free(back);
  return bgr;
}

// Where the widget stands in its window (an editor's frame, around its text).
int placeY(int64_t widget, int64_t window) {
  GtkWidget* g = widgetHandle(widget);
  if (GtkWidget* frame = gtk_widget_get_ancestor(g, GTK_TYPE_SCROLLED_WINDOW)) g = frame;
  int x = -1, y = -1;
  if (!gtk_widget_translate_coordinates(g, windowHandle(window), 0, 0, &x, &y)) return -1;
  return y;
}

TEST_F(Fields, ScaledTextSitsFourLowerOnTheWindowColourAndTheEditorWrapsItsText) {
  for (float scale : {1.0f, 1.5f}) {
    ScaledLayout layout;
    setDpiScaleForTest(scale);
    layout.window = track(openScaledWindow(layout, 0, 0, 400, 200, "scaled", WF_SYSMENU, 0));
    ASSERT_NE(layout.window, 0);
    setWindowColour(layout.window, 0x336699);
    EXPECT_EQ(windowColour(layout.window), 0x336699);
    int64_t text = createScaledText(layout, 10, 20, 100, 20, "label", 0);
    int64_t wrapped = layoutMessageBox(layout, 10, 50, 100, 20, "message", 0);
    int64_t button = createScaledButton(layout, 200, 20, 100, 25, "b", 0);
    int64_t editor = createScaledEditor(layout, 10, 80, 300, 60, "an editor's text", WG_READONLY);
    int64_t empty = createScaledEditor(layout, 10, 150, 300, 30, "", 0);
    ASSERT_TRUE(shown(layout.window));
    const int y20 = static_cast<int>(scaleValue(20, layout.scale));
    EXPECT_EQ(placeY(text, layout.window), y20 + 4) << scale;
    EXPECT_EQ(placeY(wrapped, layout.window), static_cast<int>(scaleValue(50, layout.scale)) + 4) << scale;
    EXPECT_EQ(placeY(button, layout.window), y20) << scale;
    EXPECT_EQ(placeY(editor, layout.window), static_cast<int>(scaleValue(80, layout.scale))) << scale;
    EXPECT_EQ(backgroundOf(text), 0x336699);
    EXPECT_EQ(backgroundOf(wrapped), 0x336699);
    EXPECT_EQ(widgetText(editor), "an editor's text");
    EXPECT_EQ(wrapOf(editor), GTK_WRAP_WORD_CHAR);
    EXPECT_EQ(widgetText(empty), "");
    EXPECT_EQ(wrapOf(empty), GTK_WRAP_WORD_CHAR);
    closeWindow(layout.window);
    opened_.clear();
  }
  setDpiScaleForTest(1.0f);
}

// What a scaled text shows on screen: the columns (from the widget's left
// edge) that hold its letters, and whether a frame runs round all four edges.
struct TextOnScreen {
  int first = -1, last = -1;
  bool framed = false;
  bool bareBottom = false;  // its bottom edge has the window's colour throughout
};

TextOnScreen textOnScreen(int64_t shot, int64_t widget) {
  TextOnScreen out;
  GtkWidget* g = widgetHandle(widget);
  int left = 0, top = 0;
  if (!widgetPoint(g, 0, 0, &left, &top)) return out;
  const int w = gtk_widget_get_allocated_width(g), h = gtk_widget_get_allocated_height(g);
  const Colour* pixels = imagePixels(shot);
  auto at = [&](int x, int y) { return pixels[static_cast<size_t>(top + y) * imageWidth(shot) + left + x]; };
  const Colour window = at(-6, h / 2);
  auto differs = [&](int x, int y) { return colourDistance(at(x, y), window) > 60; };
  // The corners are left out: where two colours of a frame meet they blend.
  int edge = 0, bare = 0;
  for (int x = 1; x < w - 1; ++x) {
    edge += differs(x, 0) + differs(x, h - 1);
    bare += !differs(x, h - 1);
  }
  for (int y = 1; y < h - 1; ++y) edge += differs(0, y) + differs(w - 1, y);
  out.framed = edge == 2 * (w - 2 + h - 2);
  out.bareBottom = bare == w - 2;
  for (int x = 2; x < w - 2; ++x)
    for (int y = 2; y < h - 2; ++y)
      if (differs(x, y)) {
        if (out.first < 0) out.first = x;
        out.last = x;
        break;
      }
  return out;
}

enum class Side { left, centre, right };

// The text's own flags, left to right and mirrored: the letters sit where
// asked, and a frame runs round the text only when asked for.
TEST_F(Fields, ScaledTextSitsWhereItsFlagsSayAndIsFramedOnlyWhenAsked) {
  struct Case {
    const char* what;
    int64_t rightToLeft, flags;
    bool message;  // made as a message box's text (wrapping)
    Side side;
    bool framed;
  } cases[] = {
      {"left", 0, 0, false, Side::left, false},
      {"right", 0, ST_RIGHT, false, Side::right, false},
      {"centred", 0, ST_CENTRED, false, Side::centre, false},
      {"centred wins over right", 0, ST_CENTRED | ST_RIGHT, false, Side::centre, false},
      {"framed", 0, ST_FRAMED, false, Side::left, true},
      {"framed right", 0, ST_RIGHT | ST_FRAMED, false, Side::right, true},
      {"framed centred", 0, ST_CENTRED | ST_FRAMED, false, Side::centre, true},
      {"framed message", 0, ST_FRAMED, true, Side::left, true},
      // The toolkit's own flags (right 8, border 16) are not the text's.
      {"toolkit flags", 0, WG_RIGHT | WG_BORDER, false, Side::left, false},
      // Right to left the sides change places; the centre and the frame stay.
      {"mirrored right", 1, ST_RIGHT, false, Side::left, false},
      {"mirrored left", 1, 0, false, Side::right, false},
      {"mirrored centred", 1, ST_CENTRED, false, Side::centre, false},
      {"mirrored framed", 1, ST_FRAMED, false, Side::right, true},
  };
  vt::TempDir dir("scaledtext");
  setDpiScaleForTest(1.0f);
  for (int64_t rightToLeft : {0, 1}) {
    ScaledLayout layout;
    layout.rightToLeft = rightToLeft;
    layout.window = track(openScaledWindow(layout, 0, 0, 300, 30 * 10 + 20, "texts", WF_SYSMENU, 0));
    ASSERT_NE(layout.window, 0);
    setWindowColour(layout.window, 0xC8C8C8);
    std::vector<std::pair<const Case*, int64_t>> made;
    int row = 0;
    for (const Case& c : cases) {
      if (c.rightToLeft != rightToLeft) continue;
      const int64_t y = 10 + 30 * row++;
      made.emplace_back(&c, c.message ? layoutMessageBox(layout, 50, y, 200, 24, "Wg", c.flags)
                                      : createScaledText(layout, 50, y, 200, 24, "Wg", c.flags));
      ASSERT_NE(made.back().second, 0) << c.what;
    }
    ASSERT_TRUE(shown(layout.window));
    settle(200);
    const int64_t shot = vt::screenshot(dir);
    ASSERT_NE(shot, 0);
    keepShot(shot, "scaledtext-" + std::to_string(rightToLeft) + ".png");
    for (const auto& [c, text] : made) {
      SCOPED_TRACE(c->what);
      const float xalign = c->side == Side::left ? 0.0f : c->side == Side::right ? 1.0f : 0.5f;
      EXPECT_EQ(gtk_label_get_xalign(GTK_LABEL(widgetHandle(text))), xalign);
      const TextOnScreen seen = textOnScreen(shot, text);
      const int w = gtk_widget_get_allocated_width(widgetHandle(text));
      ASSERT_GE(seen.first, 0) << "the letters are on screen";
      EXPECT_LT(seen.last - seen.first, w / 3);
      if (c->side == Side::left) {
        EXPECT_LT(seen.first, w / 4);
      } else if (c->side == Side::right) {
        EXPECT_GT(seen.last, w - w / 4);
      } else {
        EXPECT_NEAR((seen.first + seen.last) / 2, w / 2, 6);
      }
      EXPECT_EQ(seen.framed, c->framed);
      EXPECT_EQ(seen.bareBottom, !c->framed);
    }
    freeImage(shot);
    closeWindow(layout.window);
    opened_.clear();
  }
}

const char* kColumns = R"(<window text="columns" flags="sysmenu titlebar">
  <vbox>
    <listicon id="20" name="list" width="300" height="150"/>
  </vbox>
</window>)";

// A column asks for what its values need whole: the longest of them, whatever
// the font makes of it, with an icon beside it in the first column.
TEST_F(Fields, AColumnNeedsWhatItsLongestValueTakes) {
  XmlDialog def = parseXmlDialog(kColumns);
  ASSERT_TRUE(def.ok()) << def.message;
  int64_t win = track(dialogOpen(def, 0));
  ASSERT_NE(win, 0) << dialogError();
  (void)addWidgetColumn(20, -1, "Date", 40);
  (void)addWidgetColumn(20, -1, "User", 40);
  EXPECT_EQ(widgetColumnNeed(20, 1), 0);  // no rows yet
  const std::string addresses[] = {"ann@example.com", "a.very.long.address.of.a.member@subdomain.example.com", "b@c.d"};
  for (const std::string& address : addresses) {
    const int64_t row = addWidgetItem(20, -1, "2026-12-15 07:11:07");
    setWidgetItemText(20, row, address, 1);
  }
  ASSERT_TRUE(shown(win));
  GtkTreeView* view = GTK_TREE_VIEW(widgetHandle(20));
  const int64_t dateNeed = widgetColumnNeed(20, 0), userNeed = widgetColumnNeed(20, 1);
  setWidgetColumnWidth(20, 0, dateNeed);
  setWidgetColumnWidth(20, 1, userNeed);
  settle(100);
  int need = 0;
  EXPECT_GE(textRoom(view, 0, 0, &need), need);
  EXPECT_GT(need, 40);
  for (int row = 0; row < 3; ++row) {
    EXPECT_GE(textRoom(view, 1, row, &need), need) << row;
    EXPECT_GT(need, 0);
  }
  // The longest address sets the need: narrower, it is cut.
  setWidgetColumnWidth(20, 1, userNeed - 20);
  settle(100);
  EXPECT_LT(textRoom(view, 1, 1, &need), need);
  EXPECT_GE(textRoom(view, 1, 0, &need), need);
}

}  // namespace
