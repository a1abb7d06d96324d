// Building the phone window from the skin sections and the built-in pictures.
#include "interfaces/qorservices.h"
#include "settings/qorsettings.h"
#include "settings/qorsettingshelpers.h"
#include "portability/gdi.h"
#include "portability/resource.h"
#include "portability/startup.h"
#include "portability/text.h"
#include "portability/window.h"
#include "ui/qorsipui.h"

#include <new>
#include <string>

namespace {
// Button types as the table's third column passes them to CQorButton::EButtonType: P for push and
// T for toggle.
constexpr uint32_t P = 0, T = 1;  // push, toggle
// Ctrl, the same bit 2 that QorGetCurrentKeyboardFlags sets, used in the flags columns.
constexpr uint32_t C = 2;         // Ctrl
}  // namespace

// id, section, type, key mode, key 1, flags 1, key 2, flags 2, images, masks, hot spot
const TQorButtonInfo gs_pButtonInfos[kQorButtonRows] = {
    {0, "button0", P, 1, 48, 0, 0, 0, 166, 120, 0, 0, 410},
    {1, "button1", P, 1, 49, 0, 0, 0, 167, 106, 0, 0, 411},
    {2, "button2", P, 1, 50, 0, 0, 0, 168, 107, 0, 0, 412},
    {3, "button3", P, 1, 51, 0, 0, 0, 169, 108, 0, 0, 413},
    {4, "button4", P, 1, 52, 0, 0, 0, 170, 109, 0, 0, 414},
    {5, "button5", P, 1, 53, 0, 0, 0, 171, 110, 0, 0, 415},
    {6, "button6", P, 1, 54, 0, 0, 0, 172, 111, 0, 0, 416},
    {7, "button7", P, 1, 55, 0, 0, 0, 173, 112, 0, 0, 417},
    {8, "button8", P, 1, 56, 0, 0, 0, 174, 113, 0, 0, 418},
    {9, "button9", P, 1, 57, 0, 0, 0, 175, 114, 0, 0, 419},
    {10, "button_star", P, 1, 42, 0, 0, 0, 165, 128, 0, 0, 420},
    {11, "button_hash", P, 1, 35, 0, 0, 0, 176, 104, 0, 0, 421},
    {12, "line1", T, 0, 0, 0, 49, C, 179, 121, 0, 0, 422},
    {13, "line2", T, 0, 2, 0, 50, C, 178, 122, 0, 0, 423},
    {14, "line3", T, 0, 3, 0, 51, C, 177, 123, 0, 0, 424},
    {15, "line4", T, 0, 4, 0, 52, C, 195, 196, 0, 0, 425},
    {16, "line5", T, 0, 5, 0, 53, C, 197, 198, 0, 0, 426},
    {17, "line6", T, 0, 6, 0, 54, C, 199, 200, 0, 0, 427},
    {18, "mute", T, 0, 10, 0, 85, C, 180, 125, 0, 0, 428},
    {19, "transfer", P, 0, 84, C, 0, 0, 182, 105, 0, 0, 429},
    {20, "conference", T, 0, 78, C, 0, 0, 181, 161, 0, 0, 430},
    {21, "address", T, 0, 66, C, 0, 0, 275, 274, 0, 0, 431},
    {22, "menu", T, 0, 77, C, 0, 0, 241, 230, 0, 0, 432},
    {23, "dial", P, 0, 16, 0, 0, 0, 228, 141, 0, 0, 433},
    {24, "hangup", P, 0, 72, C, 0, 0, 229, 143, 0, 0, 434},
    {25, "call", P, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {26, "question", P, 0, 0, C, 0, 0, 190, 160, 0, 0, 435},
    {27, "minimize", P, 0, 12, 0, 0, 0, 189, 124, 0, 0, 436},
    {28, "restore", P, 0, 12, C, 0, 0, 0, 0, 0, 0, 0},
    {29, "close", P, 0, 0, 0, 0, 0, 188, 116, 0, 0, 437},
    {30, "clear", P, 0, 20, 0, 0, 0, 184, 145, 0, 0, 438},
    {31, "tab", P, 0, 21, 0, 0, 0, 0, 0, 0, 0, 0},
    {32, "settings", P, 0, 8, 0, 56, C, 0, 0, 0, 0, 0},
    {33, "diagnostics_button", P, 0, 9, 0, 57, C, 0, 0, 0, 0, 0},
    {34, "audio_device", P, 0, 7, 0, 55, C, 0, 0, 0, 0, 0},
    {35, "hyperlink", P, 0, 0, 0, 0, 0, 185, 186, 0, 0, 439},
    {36, "logo", P, 0, 0, 0, 0, 0, 335, 334, 0, 0, 440},
    {37, "push_to_talk", P, 0, 11, 0, 75, C, 0, 0, 0, 0, 0},
    {38, "microphone_button", P, 0, 0, 0, 0, 0, 187, 183, 0, 0, 441},
    {39, "dnd_button", T, 0, 68, C, 0, 0, 163, 162, 346, 347, 442},
    {40, "secure_button", P, 0, 0, 0, 0, 0, 209, 260, 0, 0, 443},
    {41, "auto_answer_button", T, 0, 65, C, 0, 0, 210, 204, 340, 341, 444},
    {42, "auto_conference_button", T, 0, 70, C, 0, 0, 206, 207, 343, 344, 445},
    {43, "ignore_button", P, 0, 73, C, 0, 0, 194, 192, 361, 362, 446},
    {44, "send_to_voice_mail_button", P, 0, 83, C, 0, 0, 193, 191, 368, 369, 447},
    {45, "g711u_button", T, 0, 0, 0, 0, 0, 150, 151, 353, 354, 448},
    {46, "g711a_button", T, 0, 0, 0, 0, 0, 147, 148, 350, 351, 449},
    {47, "g723_button", T, 0, 0, 0, 0, 0, 153, 154, 356, 357, 450},
    {48, "g729_button", T, 0, 0, 0, 0, 0, 376, 377, 379, 380, 451},
    {49, "speex_button", T, 0, 0, 0, 0, 0, 215, 211, 371, 372, 452},
    {50, "ilbc_button", T, 0, 0, 0, 0, 0, 212, 213, 364, 365, 453},
    {51, "gsm_button", T, 0, 0, 0, 0, 0, 156, 157, 360, 359, 454},
    {52, "evrc_button", T, 0, 0, 0, 0, 0, 473, 474, 477, 476, 478},
    {53, "keyboard_button", T, 0, 0, 0, 0, 0, 158, 146, 367, 366, 455},
    {54, "redial_button", P, 0, 82, C, 0, 0, 406, 408, 407, 409, 456},
    {56, "hyperlink_2", P, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {57, "exit", P, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {58, "sms_unread", P, 0, 0, 0, 0, 0, 590, 590, 595, 595, 0},
    {59, "sms_coming", P, 0, 0, 0, 0, 0, 591, 591, 596, 596, 0},
    {60, "sms_voice", P, 0, 0, 0, 0, 0, 592, 592, 597, 597, 0},
    {61, "sms_fax", P, 0, 0, 0, 0, 0, 593, 593, 598, 598, 0},
    {62, "sms_email", P, 0, 0, 0, 0, 0, 594, 594, 599, 599, 0},
    {63, "mwi", P, 0, 0, 0, 0, 0, 481, 481, 482, 482, 0},
};

// Linear search over gs_pButtonInfos. Id 55 and any id above 63 have no row and give null.
const TQorButtonInfo *QorFindButtonInfo(uint32_t id) {
  for (const TQorButtonInfo &row : gs_pButtonInfos)
    if (row.id == id)
      return &row;
  return nullptr;
}

namespace {

// Image id 0 marks an empty column and gives a null handle without a load. Any other handle goes
// to the caller or whatever it is passed to.
HBITMAP Bitmap(uint32_t id) { return id ? LoadBitmap(nullptr, MAKEINTRESOURCE(id)) : nullptr; }

// Builds keys of the form "section:entry", for example "button5:Hide".
std::string Key(const char *section, const char *entry) { return std::string(section) + ":" + entry; }

// A rectangle with zero width or height counts as absent. The hook-off and logo pictures are
// loaded only when theirs has an area.
bool HasArea(const CQorRectangle &r) { return r.width != 0 && r.height != 0; }

// One row per slider or meter: the skin sections for the area and the knob, page-up and page-down
// keys with their modes, the image and mask ids, and the value range.
struct TSliderRow {
  uint32_t id;
  const char *area, *knob;
  uint32_t upMode, upKey, downMode, downKey, image, mask, minimum, maximum;
};
// Microphone and speaker volume sliders, ids 100 and 101, with a range of 1 to 200.
const TSliderRow kSliders[2] = {{100, "microphone_area", "microphone_knob", 0, 18, 0, 22, 272, 0, 1, 200},
                                {101, "speaker_area", "speaker_knob", 0, 17, 0, 23, 273, 0, 1, 200}};
// Level meters, ids 102 and 103. Their 0 to 7000 range is replaced by the area's MinValue and
// MaxValue settings when those are non-zero.
const TSliderRow kMeters[2] = {
    {102, "microphone_meter_area", "microphone_meter_triangle", 0, 0, 0, 0, 137, 0, 0, 7000},
    {103, "speaker_meter_area", "speaker_meter_triangle", 0, 0, 0, 0, 0, 0, 0, 7000}};

// Offsets are read as text and converted with strtol so they can be negative. Text that is not a
// number gives 0.
int32_t SignedSetting(const std::string &key) {
  CVsString text = QorGetIniString(key.c_str(), "0");
  return int32_t(strtol(text.SafeGetStr(), nullptr, 10));
}

}  // namespace

void CQorSIPUI::AddButtonImage(uint32_t id, uint32_t set, uint32_t normal, uint32_t pressed, uint32_t normalMask,
                               uint32_t pressedMask) {
  // A missing button is skipped. Image ids of 0 add null handles to the set.
  if (CQorButton *b = GetButton(id))
    b->AddButtonImages(Bitmap(normal), Bitmap(pressed), Bitmap(normalMask), Bitmap(pressedMask), set);
}

void CQorSIPUI::HideButton(uint32_t id) {
  CQorButton *b = GetButton(id);
  if (!b)
    return;
  // Only a visible button is hidden and repainted; its tooltip is reset in every case.
  if (b->IsVisible()) {
    b->SetVisible(false);
    b->Repaint(true);
  }
  SetPhoneToolTip(id, nullptr);
}

void CQorSIPUI::LoadUserInterface() {
  // Loading runs once, until UnloadUserInterface clears m_bUILoaded.
  if (m_bUILoaded)
    return;
  m_hAppIcon = LoadIcon(nullptr, MAKEINTRESOURCE(129));
  m_hSkin = Bitmap(115);
  m_hAlternative = Bitmap(338);
  m_hShape = Bitmap(201);
  m_rBackground = QorGetIniRectangle("background");
  m_rAlternative = QorGetIniRectangle("background_alternative");
  m_rHookOff = QorGetIniRectangle("backgroundHookOff");
  m_rLogo = QorGetIniRectangle("brand_logo");
  if (HasArea(m_rHookOff))
    m_hHookOff = Bitmap(480);
  if (HasArea(m_rLogo))
    m_hLogo = Bitmap(119);
  // The background rectangle is pulled onto the screen before it is used to position the window
  // below.
  EnsureRectangleWillNotBeOffScreen(&m_rBackground);
  if (m_hMainWindow)
    SetWindowText(m_hMainWindow, QorGetIniString("general:WindowTitle", "").SafeGetStr());
  m_cTransparent = QorGetIniColour("background", 0);
  // The shape is scanned into a region only when none exists yet.
  if (m_hShape && !m_hRegion)
    m_hRegion = QorScanRegion(m_hShape, m_cTransparent);
  if (m_hRegion && m_hMainWindow)
    SetWindowRgn(m_hMainWindow, m_hRegion, 1);
  // Moves and sizes the window to the skin's background rectangle.
  if (m_hMainWindow)
    SetWindowPos(m_hMainWindow, nullptr, m_rBackground.x, m_rBackground.y, m_rBackground.width,
                 m_rBackground.height, 0x14u);
  m_rDrag = QorGetIniRectangle("drag_window");
  // m_rText keeps this order: 0 message, 1 digits, 2 timer, 3 caller id, 4 balance.
  const char *const areas[5] = {"message_text", "digits_text", "timer_text", "caller_id_text", "balance_text"};
  for (int i = 0; i < 5; ++i)
    m_rText[i] = QorGetIniRectangle(areas[i]);
  m_cMessage = QorGetIniColour("message_text", 0);
  m_cDigits = QorGetIniColour("digits_text", 0);
  m_cLastDialed = QorGetIniColour("last_dialed", 0);
  m_cTimer = QorGetIniColour("timer_text", 0);
  m_cCaller = QorGetIniColour("caller_id_text", 0);
  m_cIncomingCaller = QorGetIniColour("incoming_caller_id_text", 0);
  m_cBalance = QorGetIniColour("balance_text", 0);

  for (const TQorButtonInfo &row : gs_pButtonInfos) {
    // Rows whose id has no slot in m_pButtons are skipped.
    if (row.id >= kQorButtonSlots)
      continue;
    // The button receives the hot-spot mask. If the button cannot be allocated, the mask is freed
    // and loading stops with m_bUILoaded still false.
    CQorHotSpotBitmapMask *mask = row.hotSpot ? MakeHotSpotBitmapMask(GetHinstance(), row.hotSpot) : nullptr;
    CQorButton *button = new (std::nothrow)
        CQorButton(this, m_hMainWindow, row.id, mask, CQorButton::EButtonType(row.type),
                   CQorButton::EKeyMode(row.keyMode), true);
    if (!button) {
      delete mask;
      return;
    }
    m_pButtons[row.id] = button;
    button->SetArea(QorGetIniRectangle(row.section));
    button->AssignKey(row.key1, row.flags1);
    button->AssignKey2(row.key2, row.flags2);
    // PaintNormalState and PaintPressedState default to 1. A 0 drops both the picture and the mask
    // of that state.
    bool paintNormal = QorGetIniDWORD(Key(row.section, "PaintNormalState").c_str(), 1) != 0;
    bool paintPressed = QorGetIniDWORD(Key(row.section, "PaintPressedState").c_str(), 1) != 0;
    // DWORD(-1) stands for no Hide setting, which leaves the button's visibility as constructed. A
    // Hide of 0 shows the button, and any other value hides it.
    DWORD hide = QorGetIniDWORD(Key(row.section, "Hide").c_str(), DWORD(-1));
    DWORD enabled = QorGetIniDWORD(Key(row.section, "Enabled").c_str(), 1);
    uint32_t line = QorGetLineFromButtonID(row.id);
    // Line buttons beyond the configured number of lines are hidden; for example, line5 is hidden
    // when m_nTotalLines is 4.
    if (line != kNoLine && line > m_nTotalLines)
      hide = 1;
    // A web or help link with nowhere to go is not offered.
    if (IsLinkWithoutAddress(row.id))
      hide = 1;
    // These pictures form image set 0.
    button->AddButtonImages(paintNormal ? Bitmap(row.normal) : nullptr, paintPressed ? Bitmap(row.pressed) : nullptr,
                            paintNormal ? Bitmap(row.normalMask) : nullptr,
                            paintPressed ? Bitmap(row.pressedMask) : nullptr, 0);
    if (hide != DWORD(-1))
      button->SetVisible(hide == 0);
    // Any Enabled value other than 1 disables the button, so 0 and 2 alike disable it.
    if (enabled != 1)
      button->SetEnabled(false);
    SetPhoneToolTip(row.id, nullptr);
    // The SMS buttons 58 to 62 start switched off through ShowSMSButton. The mwi button, 63, is
    // hidden further down.
    if (row.id >= 58 && row.id <= 62)
      ShowSMSButton(row.id, false);
  }
  static const uint32_t kLineSet1[6][2] = {{276, 121}, {277, 122}, {278, 123}, {279, 196}, {280, 198}, {281, 200}};
  for (uint32_t line = 1; line <= 6; ++line) {
    CQorButton *b = GetButton(QorGetLineButtonID(line));
    if (!b)
      continue;
    // Visibility follows the line count, so lines above m_nTotalLines are hidden.
    b->SetVisible(line <= m_nTotalLines);
    SetPhoneToolTip(QorGetLineButtonID(line), nullptr);
    AddButtonImage(QorGetLineButtonID(line), 1, kLineSet1[line - 1][0], kLineSet1[line - 1][1], 0, 0);
  }
  // Adds extra image sets: sets 1 and 2 for dial, set 1 for hangup, sets 1 and 2 for secure, and
  // set 1 with masks for the DND, auto-answer and auto-conference toggles.
  AddButtonImage(23, 1, 140, 141, 0, 0);
  AddButtonImage(23, 2, 144, 139, 0, 0);
  AddButtonImage(24, 1, 142, 143, 0, 0);
  AddButtonImage(40, 1, 298, 299, 0, 0);
  AddButtonImage(40, 2, 203, 261, 0, 0);
  AddButtonImage(39, 1, 162, 164, 347, 348);
  AddButtonImage(41, 1, 204, 205, 341, 342);
  AddButtonImage(42, 1, 207, 208, 344, 345);
  // The columns are picture, mask and button id. Set 1 of each codec button uses the same picture
  // and mask for both states.
  static const uint32_t kCodecSet1[8][3] = {{149, 352, 45}, {159, 349, 46}, {152, 355, 47}, {375, 378, 48},
                                            {214, 370, 49}, {216, 363, 50}, {155, 358, 51}, {472, 475, 52}};
  for (const auto &c : kCodecSet1)
    AddButtonImage(c[2], 1, c[0], c[0], c[1], c[1]);
  // The g723, g729 and evrc buttons are hidden.
  for (uint32_t id : {47u, 48u, 52u})
    HideButton(id);
  if (CQorButton *ptt = GetButton(37))
    ptt->SetAutoRelease(false);
  // The ignore, send-to-voice-mail, mwi and keyboard buttons start hidden.
  for (uint32_t id : {43u, 44u, 63u, 53u})
    HideButton(id);

  for (int i = 0; i < 2; ++i) {
    const TSliderRow &row = kSliders[i];
    CQorScrollBar *slider = new (std::nothrow) CQorScrollBar(this, m_hMainWindow, row.id);
    // A failed allocation also ends loading here, before m_bUILoaded is set.
    if (!slider)
      return;
    m_pSliders[i] = slider;
    CQorRectangle area = QorGetIniRectangle(row.area);
    slider->Setup(area, QorGetIniRectangle(row.knob), Bitmap(row.image), Bitmap(row.mask), row.minimum,
                  row.maximum);
    slider->AssignPageUpKey(row.upKey, row.upMode);
    slider->AssignPageDownKey(row.downKey, row.downMode);
    CVsString tip = QorGetIniString(Key(row.area, "ToolTip").c_str(), "");
    // A tooltip is set only when the text is non-empty, the tooltip window exists and the area is
    // non-empty.
    if (!tip.IsEmpty() && m_hToolTipWindow && HasArea(area))
      slider->SetToolTip(tip);
  }
  for (int i = 0; i < 2; ++i) {
    const TSliderRow &row = kMeters[i];
    CQorMeterBar *meter = new (std::nothrow) CQorMeterBar(this, m_hMainWindow, row.id);
    if (!meter)
      return;
    m_pMeters[i] = meter;
    CQorRectangle area = QorGetIniRectangle(row.area);
    POINT offset;
    offset.x = SignedSetting(Key(row.knob, "OffsetX"));
    offset.y = SignedSetting(Key(row.knob, "OffsetY"));
    uint32_t minimum = QorGetIniDWORD(Key(row.area, "MinValue").c_str(), 0);
    uint32_t maximum = QorGetIniDWORD(Key(row.area, "MaxValue").c_str(), 0);
    meter->Setup(area, QorGetIniRectangle(row.knob), offset, Bitmap(row.image), Bitmap(row.mask),
                 minimum ? minimum : row.minimum, maximum ? maximum : row.maximum);
    for (int led = 1; led <= 10; ++led) {
      // Each meter has ten LEDs. Microphone LEDs 1 to 9 use pictures 251 to 259 and LED 10 uses
      // 250; speaker LED n uses 261 + n, which gives 262 to 271.
      uint32_t image = i == 0 ? (led == 10 ? 250u : 250u + uint32_t(led)) : 261u + uint32_t(led);
      std::string section = std::string(i == 0 ? "microphone_led_" : "speaker_led_") + std::to_string(led);
      meter->AddLed(QorGetIniRectangle(section.c_str()), Bitmap(image), nullptr);
    }
    meter->AssignPageUpKey(row.upKey, row.upMode);
    meter->AssignPageDownKey(row.downKey, row.downMode);
    CVsString tip = QorGetIniString(Key(row.area, "ToolTip").c_str(), "");
    if (!tip.IsEmpty() && m_hToolTipWindow && HasArea(area))
      meter->SetToolTip(tip);
  }
  // All four controls exist at this point, since any failed allocation returned above. The
  // defaults are 100 for the levels and 75 for the triangles.
  m_pSliders[0]->SetSliderPosition(QorGetIniDWORD("settings:MicrophoneLevel", 100), true);
  m_pSliders[1]->SetSliderPosition(QorGetIniDWORD("settings:SpeakerLevel", 100), true);
  m_pMeters[0]->SetTrianglePosition(QorGetIniDWORD("settings:SilenceDetectionLevel", 75), true);
  m_pMeters[1]->SetTrianglePosition(QorGetIniDWORD("settings:SpeakerSilenceDetectionLevel", 75), true);

  // The flag is set before ReloadUserInterface, which does nothing while it is false. The tray
  // icon is added only now, after m_hAppIcon was loaded, because ShowSystemTrayIcon needs it.
  m_bUILoaded = true;
  ShowSystemTrayIcon(true);
  LoadDialogsUserInterface();
  ReloadUserInterface();
  SetDialButtonState();
  // The redial button is hidden after the reload has applied its Hide setting.
  HideButton(54);
  HideSplashScreen();
}

void CQorSIPUI::ReloadUserInterface() {
  // Re-reads the area, keys, Hide and Enabled settings of the buttons already built; images are
  // not reloaded.
  if (!m_bUILoaded)
    return;
  for (uint32_t id = 0; id < kQorButtonSlots; ++id) {
    CQorButton *b = m_pButtons[id];
    const TQorButtonInfo *row = QorFindButtonInfo(id);
    if (!b || !row)
      continue;
    b->SetArea(QorGetIniRectangle(row->section));
    b->AssignKey(row->key1, row->flags1);
    b->AssignKey2(row->key2, row->flags2);
    DWORD hide = QorGetIniDWORD(Key(row->section, "Hide").c_str(), DWORD(-1));
    DWORD enabled = QorGetIniDWORD(Key(row->section, "Enabled").c_str(), 1);
    uint32_t line = QorGetLineFromButtonID(id);
    if (line != kNoLine && line > m_nTotalLines)
      hide = 1;
    if (hide != DWORD(-1))
      b->SetVisible(hide == 0);
    if (enabled != 1)
      b->SetEnabled(false);
    SetPhoneToolTip(id, nullptr);
  }
  m_bUseAlternativeColour = QorGetIniDWORD("settings:UseAlternativeColour", 0) != 0;
  static const struct {
    const char *key, *rate;
    uint32_t id;
  } kToggles[] = {{"settings:DNDEnabled", "settings:DNDFlashingRateInMilliseconds", 39},
                  {"settings:AutoAnswerEnabled", "settings:AutoAnswerFlashingRateInMilliseconds", 41},
                  {"settings:AutoConferenceEnabled", "settings:AutoConferenceFlashingRateInMilliseconds", 42}};
  // For DND, auto-answer and auto-conference, the setting drives the down state, flashing at the
  // configured rate (default 1000 ms), and image set 1 while on.
  for (const auto &t : kToggles) {
    CQorButton *b = m_pButtons[t.id];
    if (!b)
      continue;
    bool on = QorGetIniDWORD(t.key, 0) != 0;
    b->SetDown(on, false);
    b->SetFlashing(on, QorGetIniDWORD(t.rate, 1000));
    b->UseImageIndex(on ? 1 : 0);
  }
  // Each codec's button is pressed exactly when the codec table enables that codec.
  for (uint32_t codec = 0; codec < m_codecButtons.size(); ++codec) {
    uint32_t id = GetEventIDFromCodecNumber(codec);
    if (CQorButton *b = GetButton(id))
      b->SetDown(m_codecTable.GetCodecEnabled(codec), false);
  }
  HideButton(47);
  // The push-to-talk key is kept in eight bits and given to button 37 with no modifier flags.
  m_nPushToTalkKey = uint8_t(QorGetIniDWORD("settings:PushToTalkVirtualScanCode", 11));
  if (m_pButtons[37])
    m_pButtons[37]->AssignKey(m_nPushToTalkKey, 0);
  // Transfer and conference stay as the skin places them.
  for (uint32_t id : {39u, 40u, 41u, 42u})
    HideButton(id);
  // The microphone meter also shows or hides its triangle. Both meters repaint after their
  // visibility is set.
  if (m_pMeters[0]) {
    m_pMeters[0]->SetVisible(QorGetIniDWORD("settings:ShowMicrophoneAudioMeter", 1) != 0);
    m_pMeters[0]->EnableTriangle(QorGetIniDWORD("settings:ShowMicrophoneTriangle", 1) != 0);
    m_pMeters[0]->Repaint();
  }
  if (m_pMeters[1]) {
    m_pMeters[1]->SetVisible(QorGetIniDWORD("settings:ShowSpeakerAudioMeter", 1) != 0);
    m_pMeters[1]->Repaint();
  }
  m_bShowAfterAt = QorGetIniBool("caller_id_text:DisplayAfterAt", true);
  // The dial button's state is recomputed last, after all visibility changes.
  SetDialButtonState();
}

void CQorSIPUI::UnloadUserInterface() {
  QorDestroyWindow(m_hToolTipWindow);
  // The cached picture may still sit in the second context: put the
  // context's own bitmap back before the picture goes.
  if (m_hMiscDC && m_hCachedPaint && GetCurrentObject(m_hMiscDC, OBJ_BITMAP) == m_hCachedPaint &&
      m_hMiscOriginalBitmap)
    SelectObject(m_hMiscDC, m_hMiscOriginalBitmap);
  QorDeleteBitmap(m_hCachedPaint);
  // The cache is marked invalid along with the picture just deleted.
  m_bPaintCacheValid = false;
  QorDeleteBitmap(m_hSkin);
  QorDeleteBitmap(m_hHookOff);
  QorDeleteBitmap(m_hLogo);
  QorDeleteBitmap(m_hAlternative);
  QorDeleteBitmap(m_hShape);
  // The region is detached from the window before it is deleted.
  if (m_hRegion) {
    if (m_hMainWindow)
      SetWindowRgn(m_hMainWindow, nullptr, 0);
    DeleteObject(m_hRegion);
    m_hRegion = nullptr;
  }
  if (m_hAppIcon)
    DestroyIcon(m_hAppIcon);
  m_hAppIcon = nullptr;
  // Each slot is nulled after deletion, so a later load or reload finds no stale button.
  for (uint32_t id = 0; id < kQorButtonSlots; ++id) {
    delete m_pButtons[id];  // the button owns its hot-spot mask
    m_pButtons[id] = nullptr;
  }
  for (int i = 0; i < 2; ++i) {
    delete m_pSliders[i];
    m_pSliders[i] = nullptr;
    delete m_pMeters[i];
    m_pMeters[i] = nullptr;
  }
  // Dialogs are unloaded only when the interface was loaded. The flag is cleared afterwards, which
  // lets LoadUserInterface run again.
  if (m_bUILoaded)
    UnloadDialogsUserInterface();
  m_bUILoaded = false;
}
