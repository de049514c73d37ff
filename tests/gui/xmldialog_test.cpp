// Window definitions read without a display: the checks that keep a broken
// or hostile definition from ever reaching the toolkit.
#include "core/xmldialog.h"

#include <gtest/gtest.h>

#include "core/dpiscale.h"
#include "core/lang.h"
#include "core/resources.h"

namespace {

struct BadCase {
  const char* what;
  const char* xml;
  const char* messagePart;
  int64_t line;
};

TEST(XmlDialog, BrokenDefinitionsSayWhatAndWhere) {
  const BadCase cases[] = {
      {"not well formed", "<window>\n<vbox>\n</window>", "mismatched tag", 3},
      {"doctype", "<!DOCTYPE window [<!ENTITY x \"boom\">]>\n<window text=\"&x;\"/>", "DOCTYPE", 1},
      {"unknown element", "<window>\n  <vbox>\n    <marquee/>\n  </vbox>\n</window>", "unknown element <marquee>", 3},
      {"unknown attribute", "<window>\n<button onclick=\"x\"/>\n</window>", "unknown attribute onclick", 2},
      {"unknown constant", "<window>\n<hbox>\n<button id=\"#nope\"/>\n</hbox></window>", "unknown constant '#nope'", 3},
      {"duplicate id", "<window>\n<button id=\"5\"/>\n<text/>\n<string id=\"5\"/>\n</window>", "duplicate id 5", 4},
      {"duplicate via constant", "<window>\n<button id=\"23\"/>\n<button id=\"#hk_F5\"/></window>", "duplicate id 23",
       3},
      {"number attribute", "<window>\n\n<string width=\"4O\"/>\n</window>", "bad value '4O'", 3},
      {"unknown flag", "<window flags=\"sysmenu blink\"/>", "unknown flag 'blink'", 1},
      {"column outside a list", "<window>\n<vbox>\n<column text=\"a\"/></vbox></window>", "cannot stand inside", 3},
      {"two roots", "<vbox/>", "one <window>", 1},
      {"stray text", "<window>\nhello\n</window>", "text attribute", 2},
      {"empty", "", "no element found", 1},
  };
  for (const BadCase& c : cases) {
    XmlDialog d = parseXmlDialog(c.xml);
    EXPECT_FALSE(d.ok()) << c.what;
    EXPECT_NE(d.message.find(c.messagePart), std::string::npos) << c.what << ": " << d.message;
    EXPECT_EQ(d.line, c.line) << c.what << ": " << d.message;
  }
}

TEST(XmlDialog, EveryElementAndAttributeParses) {
  const char* xml = R"(<window name="w" text="T" width="300" height="200" minwidth="auto" minheight="100"
      maxwidth="auto" maxheight="auto" margin="0" flags="sysmenu titlebar resizable screencentered invisible">
  <vbox name="v" expand="2" spacing="4" align="top">
    <singlebox width="10" height="20" margin="15,0,15,15" expand="yes" align="left"/>
    <hbox expand="no">
      <gridbox columns="2" colexpand="2" rowexpand="yes" colspacing="3" rowspacing="3">
        <text name="caption" text="a" colspan="2" flags="bold center"/>
        <string name="s" id="#hk_F5" width="45" flags="password"/>
        <button name="b" id="81" text="OK" tooltip="press" flags="default"/>
        <checkbox id="82"/><option id="83"/>
        <combobox id="84"><item text="one"/><item text="two"/></combobox>
        <editor id="85" flags="readonly wrap"/>
        <image id="86" width="64" height="64"/>
        <canvas id="87" flags="keyboard border"/>
        <listicon id="88" flags="fullrowselect multiselect"><column text="Name" width="100"/><column text="Size"/></listicon>
        <list id="89"/><tree id="90"/>
        <progressbar id="91" min="0" max="100" value="5"/>
        <scrollbar id="92" flags="vertical"/><trackbar id="93"/><spin id="94"/>
        <empty/>
      </gridbox>
      <frame text="f"><container/></frame>
      <scrollarea><empty/></scrollarea>
      <splitter id="95" flags="vertical" firstmin="180" secondmin="500"><empty/><empty/></splitter>
      <panel id="96"><tab text="one"><empty/></tab><tab text="two"><empty/></tab></panel>
    </hbox>
  </vbox>
</window>)";
  XmlDialog d = parseXmlDialog(xml);
  ASSERT_TRUE(d.ok()) << d.message << " line " << d.line;
  EXPECT_EQ(d.root.attr("text"), "T");
  EXPECT_TRUE(d.root.flag("invisible"));
  EXPECT_FALSE(d.root.flag("tool"));
  EXPECT_EQ(d.root.intAttr("minwidth", -1), -1);  // auto
  EXPECT_EQ(d.root.intAttr("minheight", -1), 100);
  ASSERT_NE(d.root.find("s"), nullptr);
  EXPECT_EQ(d.root.find("s")->id, 23);
  EXPECT_EQ(d.root.find("b")->id, 81);
  EXPECT_EQ(d.root.find("caption")->id, -1);
  EXPECT_EQ(d.root.find("caption")->line, 7);
}

TEST(XmlDialog, ConstantsSetAtRunTimeResolve) {
  dialogSetConstant("butKeep", 4711);
  XmlDialog d = parseXmlDialog("<window><button name=\"k\" id=\"#butKeep\"/></window>");
  ASSERT_TRUE(d.ok()) << d.message;
  EXPECT_EQ(d.root.find("k")->id, 4711);
}

TEST(XmlDialog, MarkersAreFilledEscaped) {
  LangTable table;
  ASSERT_EQ(langParse("ID\ten\n17\tA & B <c> \\qd\\q\\nx\n", "en", table), 0);
  XmlDialog d = loadXmlDialogText(table, "<window text=\"~17~\"><text name=\"t\" text=\"[~17~]\"/></window>", '~');
  ASSERT_TRUE(d.ok()) << d.message;
  EXPECT_EQ(d.root.attr("text"), "A & B <c> \"d\"\nx");
  EXPECT_EQ(d.root.find("t")->attr("text"), "[A & B <c> \"d\"\nx]");
}

TEST(XmlDialog, EveryCarriedDefinitionParses) {
  LangTable table, values;
  ASSERT_EQ(langParse("ID\ten\n1\tx\n", "en", table), 0);
  // The windows that show a record fill "^n^" with its values (numbers here).
  ASSERT_EQ(langParse("ID\ten\n0\t20\n1\t1\n2\t2\n3\t3\n4\t20\n5\t5\n6\t6\n", "en", values), 0);
  int count = 0;
  for (std::string_view name : resourceNames()) {
    if (name.substr(0, 8) != "windows/" || name.size() < 12 || name.substr(name.size() - 4) != ".xml") continue;
    std::string stem(name.substr(8, name.size() - 12));
    std::string text = translateXmlText(table, *findResource(name), '~');
    XmlDialog d = loadXmlDialogText(values, text, '^');
    EXPECT_TRUE(d.ok()) << stem << ": " << d.message << " line " << d.line;
    ++count;
  }
  EXPECT_GT(count, 0);
  EXPECT_FALSE(loadXmlDialog(table, "no-such-window", '~').ok());
}

TEST(DpiScale, ResolutionLinesAndMirroring) {
  EXPECT_FLOAT_EQ(dpiScaleFromXdpyinfo("screen #0:\n  resolution:    192x192 dots per inch\n"), 2.0f);
  EXPECT_FLOAT_EQ(dpiScaleFromXdpyinfo("  resolution:    144x96 dots per inch\n"), 1.5f);
  EXPECT_FLOAT_EQ(dpiScaleFromXdpyinfo("  resolution:    96x96 dots per inch\n"), 1.0f);
  EXPECT_FLOAT_EQ(dpiScaleFromXdpyinfo("nothing here 12x"), 0.0f);
  // xdpyinfo's whole output: the screen's size in pixels comes first and is no resolution.
  EXPECT_FLOAT_EQ(dpiScaleFromXdpyinfo("screen #0:\n  dimensions:    1280x1024 pixels (325x260 millimeters)\n"
                                       "  resolution:    192x192 dots per inch\n"),
                  2.0f);
  EXPECT_FLOAT_EQ(dpiScaleFromXdpyinfo("  dimensions:    1280x1024 pixels (325x260 millimeters)\n"), 0.0f);
  EXPECT_FLOAT_EQ(dpiScaleFromXdpyinfo(""), 0.0f);
  EXPECT_EQ(scaleValue(410, 2.0f), 820);
  EXPECT_EQ(scaleValue(10, 1.5f), 15);
  EXPECT_EQ(scaleValue(45, 1.5f), 68);  // 67.5 rounds away from zero
  EXPECT_EQ(mirrorX(400, 10, 100), 290);
}

}  // namespace
