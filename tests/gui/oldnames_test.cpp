// The older names kept beside the clear ones reach the same boxes: each
// forward is one line, and a caller that still uses one must see no change.
#include <gtest/gtest.h>

#include <string>

#include "core/errors.h"
#include "gui/winhelpers.h"
#include "support/apprecorder.h"

namespace {

TEST(OlderNames, MessageBoxesReachTheirBox) {
  using Kind = vt::RecordedMessage::Kind;
  const struct {
    const char* name;
    int64_t (*show)(std::string_view);
    Kind kind;
  } cases[] = {
      {"showErrorBox", showErrorBox, Kind::ErrorBox}, {"ErrorMessage", ErrorMessage, Kind::ErrorBox},
      {"showError", showError, Kind::ErrorBox},       {"showInfoBox", showInfoBox, Kind::InfoBox},
      {"MessageInfo", MessageInfo, Kind::InfoBox},    {"InfoBox", InfoBox, Kind::InfoBox},
      {"showInfo", showInfo, Kind::InfoBox},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vt::AppEventRecorder rec;
    EXPECT_EQ(c.show(c.name), 0);
    const auto shown = rec.messages();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].kind, c.kind);
    EXPECT_EQ(shown[0].text, c.name);
  }
}

}  // namespace
