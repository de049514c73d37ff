// The requester's generated definition, without a window: the labels up to
// the first empty field, the check box only with a remember text, and texts
// that come through the XML unchanged, line breaks included.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/xmldialog.h"
#include "gui/requester.h"

namespace {

// Turns button texts into labels, builds the requester's XML from them and parses it again, so
// that the checks read the node tree and cover writing and reading in one round trip. Buttons,
// check box and picture are looked up by name, the first label being btn1. The question's label is
// looked up by its element instead, with a depth-first search that counts the start node itself.
const DialogNode* firstOf(const DialogNode& node, const std::string& element) {
  if (node.element == element) return &node;
  for (const DialogNode& c : node.children)
    if (const DialogNode* found = firstOf(c, element)) return found;
  return nullptr;
}

// "A\t\tB" gives just A, since the empty second field ends the list before B is reached. "\tB"
// ends at once, and the tab closing "Yes\tNo\t" adds no third label.
TEST(RequesterDefinition, LabelsStopAtTheFirstEmptyField) {
  struct Case {
    std::string buttons;
    std::vector<std::string> labels;
  } cases[] = {{"OK\tCancel", {"OK", "Cancel"}},
               {"A\t\tB", {"A"}},
               {"\tB", {}},
               {"", {}},
               {"Yes\tNo\t", {"Yes", "No"}},
               {"One", {"One"}}};
  for (const Case& c : cases) EXPECT_EQ(requesterLabels(c.buttons), c.labels) << c.buttons;
}

TEST(RequesterDefinition, ButtonsAndTheCheckBoxAreThereAsAsked) {
  struct Case {
    std::string buttons, remember;
    std::vector<std::string> present, absent;
  } cases[] = {{"OK\tCancel", "Remember", {"btn1", "btn2", "chkRemember", "imgSign"}, {"btn3"}},
               {"A\t\tB", "", {"btn1", "imgSign"}, {"btn2", "btn3", "chkRemember"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.buttons);
    XmlDialog def = parseXmlDialog(requesterDefinition("Question", "Sure?", requesterLabels(c.buttons), c.remember,
                                                       48, 48, true));
    ASSERT_TRUE(def.ok()) << def.message << " line " << def.line;
    EXPECT_EQ(def.root.attr("name"), "requester");
    for (const std::string& name : c.present) EXPECT_NE(def.root.find(name), nullptr) << name;
    for (const std::string& name : c.absent) EXPECT_EQ(def.root.find(name), nullptr) << name;
  }
  // A label passed in directly is not split again: this is one button with a tab in its text. By
  // XML's rules a bare tab in an attribute reads back as a space, so it has to be written escaped.
  // Width and height differ to show a mix-up of the two.
  XmlDialog def = parseXmlDialog(requesterDefinition("Q", "T", {"OK\tCancel"}, "Keep", 48, 40, true));
  ASSERT_TRUE(def.ok());
  EXPECT_EQ(def.root.find("btn1")->attr("text"), "OK\tCancel");
  EXPECT_EQ(def.root.find("chkRemember")->attr("text"), "Keep");
  EXPECT_EQ(def.root.find("imgSign")->intAttr("width", 0), 48);
  EXPECT_EQ(def.root.find("imgSign")->intAttr("height", 0), 40);
}

TEST(RequesterDefinition, TextsComeThroughUnchangedWithTheirLineBreaks) {
  // Holds both kinds of line break; "\r\n" is expected back as a single "\n", the quotes and angle
  // brackets as they went in.
  const std::string question = "a \"b\" & <c>\r\n\"d\"\nand 'e'";
  const std::string title = "Title with \"quotes\" & <tags>";
  for (bool onParent : {true, false}) {
    XmlDialog def =
        parseXmlDialog(requesterDefinition(title, question, {"<OK>", "it's"}, "a & b", 48, 48, onParent));
    ASSERT_TRUE(def.ok()) << def.message << " line " << def.line;
    EXPECT_EQ(def.root.attr("text"), title);
    const DialogNode* label = firstOf(def.root, "text");
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->attr("text"), "a \"b\" & <c>\n\"d\"\nand 'e'");
    EXPECT_EQ(def.root.find("btn1")->attr("text"), "<OK>");
    EXPECT_EQ(def.root.find("btn2")->attr("text"), "it's");
    EXPECT_EQ(def.root.find("chkRemember")->attr("text"), "a & b");
    EXPECT_TRUE(def.root.flag("tool"));
    // The last argument picks one of two placements, so exactly one of these flags is set.
    EXPECT_EQ(def.root.flag("windowcentered"), onParent);
    EXPECT_EQ(def.root.flag("screencentered"), !onParent);
  }
}

}  // namespace
