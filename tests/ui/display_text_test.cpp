// The phone's display on a private Xvfb: every built-in text drawn into its
// area with the area's font leaves no ink outside the area and fits whole,
// with room for a caller's name; only what the user typed or a peer sent
// may be too long, and then ends in an ellipsis.
#include "gtk_xvfb.h"

#include "settings/qorsettings.h"
#include "settings/qorsettingshelpers.h"
#include "settings/settings_fixture.h"
#include "portability/gdi.h"
#include "portability/resource.h"
#include "portability/text.h"
#include "ui/qorsipui.h"
#include "ui/sipui/safetext.h"

#include <string>
#include <vector>

namespace {

::testing::Environment *const g_env =
    ::testing::AddGlobalTestEnvironment(new gtk_xvfb::Environment("ui_display_text_test"));

const char kEllipsis[] = "\xE2\x80\xA6";

std::string Message(const char *key) { return QorGetIniString((std::string("ui_messages:") + key).c_str(), "").SafeGetStr(); }

struct TText {
  const char *area;  // skin section: rectangle and font
  std::string text;
  bool whole;        // an everyday text: must fit without an ellipsis
};

std::vector<TText> BuiltInTexts() {
  std::vector<TText> t;
  // Line states and the phone's own status texts, in the message area.
  for (const char *key : {"DialTone", "Incoming", "Dialing", "Connecting", "Trying", "TryingSessionProgress", "Ringing",
                          "Forwarding", "Queued", "Answering", "Reestablishing", "Connected", "PlacingOnHold",
                          "CallOnHold", "SendingToVoiceMail", "Busy", "HangingUp", "Registered", "NotRegistered",
                          "RegisterFailedNoProxy", "LogoutRegistered", "LogoutNotRegistered", "Transfer",
                          "ForwardingToVoiceMail", "ForwardingIncomingCall", "HungUp", "BeingForwarded", "Forwarded",
                          "CommandExecuted", "CallNotApproved", "TransferingNow", "ConnectingCorvix",
                          "ConnectedCorvix", "DiscoveringNAT", "FirewallOpenIP", "FirewallBlockedNAT",
                          "FirewallNotDiscoveredNAT", "FirewallCorvixWithoutRTP", "FirewallCorvixWithRTP",
                          "AudioNoProblem", "NeitherPartyEngagedSelvane", "BothPartiesEngagedSelvane"})
    t.push_back({"message_text", Message(key), true});
  t.push_back({"message_text", Message("CallFailed") + "486 Busy Here", true});
  for (const char *missing : {"a user name", "a domain", "a user name and a domain"})
    t.push_back({"message_text", QorAccountProblemText(9, missing).SafeGetStr(), true});
  t.push_back({"message_text", Message("ReferCallForward") + "200 OK", true});
  // The long ones too: firewall kinds, failures, the remote party's state.
  for (const char *key : {"RegisterFailedError", "RegisterFailedTimeout", "FirewallFullConeNAT",
                          "FirewallRestrictedConeNAT", "FirewallPortRestrictedConeNAT",
                          "FirewallSingleMappedPortSymmetricNAT", "FirewallPortRestrictedSingleMappedPortSymmetricNAT",
                          "FirewallSymmetricNAT", "FirewallRestrictedFirewall",
                          "FirewallSingleMappedPortSymmetricFirewall",
                          "FirewallPortRestrictedSingleMappedPortSymmetricFirewall", "FirewallSymmetricFirewall",
                          "AudioDeviceInUse", "AudioBadDevice", "AudioNoDriver", "AudioNoMemory", "AudioBadFormat",
                          "AudioUnsupported", "RemotePartyEngagedSelvane", "RemotePartyDisengagedSelvane"})
    t.push_back({"message_text", Message(key), true});
  t.push_back({"digits_text", QorFormatYourNumber(Message("YourPhoneNumberIs").c_str(), "15551234567").SafeGetStr(),
               true});
  t.push_back({"digits_text", "sip:alice@pbx.example.com", true});
  // Only what the user typed or a peer sent may be too long for its area.
  t.push_back({"digits_text", std::string(CQorSIPUI::kMaxDialString, '8'), false});
  for (uint64_t ms : {0ull, 3723000ull, 35999000ull, 359999000ull})
    t.push_back({"timer_text", QorFormatCallTimer(Message("CallTimer").c_str(), ms).SafeGetStr(), true});
  // A caller's name of everyday length fits after each prefix, on any line.
  const std::string name = "Alexandra Whitfield";
  t.push_back({"caller_id_text", Message("CallFrom") + name, true});
  t.push_back({"caller_id_text", Message("CallSecureFrom") + name, true});
  for (uint32_t line : {1u, 6u})
    t.push_back({"incoming_caller_id_text",
                 std::string(QorFormatIncomingFrom(Message("CallIncomingFrom").c_str(), line).SafeGetStr()) + name,
                 true});
  t.push_back({"incoming_caller_id_text",
               std::string(QorFormatIncomingFrom(Message("CallIncomingFrom").c_str(), 1).SafeGetStr()) +
                   "A caller whose name goes on and on and on and on and on and on and on",
               false});
  t.push_back({"balance_text", Message("Balance") + "12.34", true});
  t.push_back({"balance_text", Message("Balance") + "USD 1234.56", false});
  return t;
}

class DisplayText : public SettingsTest {};

// Each text is drawn as the phone draws it, but into a rectangle much larger
// than its area: ink beyond the area is what the area would have cut.
TEST_F(DisplayText, EveryBuiltInTextFitsItsAreaOrEndsInAnEllipsis) {
  GTK_XVFB_NEED_X();
  const int width = 700, height = 140;
  HDC screen = GetDC(nullptr);
  HDC dc = CreateCompatibleDC(screen);
  HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
  ASSERT_TRUE(dc && bitmap);
  HGDIOBJ oldBitmap = SelectObject(dc, bitmap);
  HBRUSH white = CreateSolidBrush(0xFFFFFF);
  const size_t stride = DibStride(width, 24);
  std::vector<uint8_t> pixels(stride * height);
  for (const TText &c : BuiltInTexts()) {
    SCOPED_TRACE(std::string(c.area) + ": " + c.text);
    ASSERT_FALSE(c.text.empty());
    const CQorRectangle area = QorGetIniRectangle(c.area);
    ASSERT_GT(area.width, 0);
    HFONT font = QorCreateFont(c.area);
    HGDIOBJ oldFont = SelectObject(dc, font);
    const std::string fitted = QorFitTextToWidth(dc, c.text, area.width);
    if (c.whole || fitted == c.text) {
      SIZE size{0, 0};
      GetTextExtentPoint32(dc, c.text.c_str(), int(c.text.size()), &size);
      EXPECT_EQ(fitted, c.text) << size.cx << " px wide in " << area.width;
    } else {
      ASSERT_GE(fitted.size(), sizeof kEllipsis - 1);
      EXPECT_EQ(fitted.substr(fitted.size() - (sizeof kEllipsis - 1)), kEllipsis);
      EXPECT_EQ(c.text.compare(0, fitted.size() - 3, fitted, 0, fitted.size() - 3), 0);
    }

    RECT all{0, 0, width, height};
    FillRect(dc, &all, white);
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, 0);
    const int x = 10, y = 10;
    RECT big{x, y, width - 10, height - 10};
    DrawText(dc, fitted.c_str(), int(fitted.size()), &big, 0x820);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    ASSERT_GT(GetDIBits(dc, bitmap, 0, height, pixels.data(), &info, DIB_RGB_COLORS), 0);
    int inked = 0, outside = 0;
    for (int py = 0; py < height; ++py)
      for (int px = 0; px < width; ++px) {
        const uint8_t *p = &pixels[size_t(py) * stride + size_t(px) * 3];
        if (p[0] > 200 && p[1] > 200 && p[2] > 200)
          continue;
        ++inked;
        if (px < x || px >= x + area.width || py < y || py >= y + area.height)
          ++outside;
      }
    EXPECT_GT(inked, 0);
    EXPECT_EQ(outside, 0) << "pixels the area would cut";
    SelectObject(dc, oldFont);
    DeleteObject(font);
  }
  DeleteObject(white);
  SelectObject(dc, oldBitmap);
  DeleteObject(bitmap);
  DeleteDC(dc);
  ReleaseDC(nullptr, screen);
}

}  // namespace
