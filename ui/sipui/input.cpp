// Mouse and keyboard on the phone window: events offered to the skin's
// elements in a fixed order, window drags, the tooltip, the right-button
// account menu, typed letters as dial-pad keys, the push-to-talk key, and
// copy and paste of the displayed number.
#include "settings/qorsettings.h"
#include "portability/menu.h"
#include "portability/shell.h"
#include "portability/syscalls.h"
#include "portability/window.h"
#include "ui/qorsipui.h"

#include <ctype.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

namespace {

// Dial-pad button of a typed letter, the telephone keypad's layout; -1 for
// anything else.
int LetterButton(uint32_t ch) {
  // Index i holds the letters of button i + 2: 'k' becomes 'K', found at index 3 in "JKL", and
  // gives button 5.
  static const char *const kKeys[8] = {"ABC", "DEF", "GHI", "JKL", "MNO", "PQRS", "TUV", "WXYZ"};
  // Codes above 0x7F are refused before isalpha and toupper see them; digits and punctuation also
  // give -1.
  if (ch > 0x7F || !isalpha(int(ch)))
    return -1;
  char upper = char(toupper(int(ch)));
  for (int i = 0; i < 8; ++i)
    if (strchr(kKeys[i], upper))
      return i + 2;
  return -1;
}

// The copy and paste checks compare flags for equality, so Ctrl with Shift matches neither.
const uint32_t kShift = 1, kCtrl = 2;

// A record for a tool of the tooltip window, as the control reads it.
struct TToolRecord {
  // The fields keep this order because the record is handed to the tooltip window by address.
  UINT size;
  UINT flags;
  HWND window;
  UINT_PTR id;
  RECT rect;
  HINSTANCE instance;
  LPSTR text;
};

}  // namespace

// Buttons, then sliders, then meters, skipping empty slots; handlers that stop at the first
// element taking an event give the earlier ones priority.
std::vector<IQorUIElement *> CQorSIPUI::ElementsInOrder() const {
  std::vector<IQorUIElement *> elements;
  for (CQorButton *b : m_pButtons)
    if (b)
      elements.push_back(b);
  for (CQorScrollBar *s : m_pSliders)
    if (s)
      elements.push_back(s);
  for (CQorMeterBar *m : m_pMeters)
    if (m)
      elements.push_back(m);
  return elements;
}

// ---- Mouse -----------------------------------------------------------------------------------

LRESULT CQorSIPUI::OnMouseButtonDown(int32_t x, int32_t y) {
  // The right-button menu sets the modal flag while it is open, so presses arriving then are
  // ignored.
  if (m_bClosing || m_bModalWindowOpen)
    return 0;
  POINT p{x, y};
  for (IQorUIElement *e : ElementsInOrder())
    if (e->NotifyMouseButtonDown(p))
      return 0;
  // A press no element took starts a window drag only inside m_rDrag.
  if (QorContains(m_rDrag, p))
    WindowDrag_DoStartDrag(m_hMainWindow, p);
  return 0;
}

// The window layer delivers a double click's second press as a button-down
// before the double click itself, so that press has already been handled:
// acting again would enter a digit twice or switch a toggle back.
LRESULT CQorSIPUI::OnMouseDoubleClick(int32_t, int32_t) { return 0; }

LRESULT CQorSIPUI::OnMouseWheel(uint32_t, int32_t, int32_t) { return 0; }

LRESULT CQorSIPUI::OnMouseMove(int32_t x, int32_t y) {
  if (m_bModalWindowOpen)
    return 0;
  // While dragging, motion only moves the window; no element sees it and the tooltip is left as it
  // was.
  if (m_bDragging) {
    WindowDrag_DoMouseMove(m_hMainWindow, m_rBackground);
    return 0;
  }
  POINT p{x, y};
  CVsString tip;
  // Every element sees the move; the last element in order with non-empty tooltip text under the
  // point supplies the tip.
  for (IQorUIElement *e : ElementsInOrder()) {
    e->NotifyMouseMove(p);
    CVsString text = e->RequestGetToolTipTextUnder(p);
    if (!text.IsEmpty())
      tip = text;
  }
  // The tooltip is touched only when its text changes, so steady motion over one element sends
  // nothing.
  if (strcmp(tip.SafeGetStr(), m_sToolTipText.SafeGetStr()) != 0) {
    ChangeOrRemoveToolTip(m_hToolTipWindow, m_sToolTipText, tip);
    m_sToolTipText = tip;
  }
  return 0;
}

LRESULT CQorSIPUI::OnMouseButtonUp(int32_t x, int32_t y) {
  if (m_bModalWindowOpen)
    return 0;
  if (m_bDragging) {
    // The last motion may have come before the press: end where the button
    // went up.
    WindowDrag_DoMouseMove(m_hMainWindow, m_rBackground);
    WindowDrag_DoFinishDrag();
    // The window's new place is stored after each drag.
    QorSetIniDWORD("background:x", DWORD(m_rBackground.x), false);
    QorSetIniDWORD("background:y", DWORD(m_rBackground.y), false);
    return 0;
  }
  POINT p{x, y};
  // The release stops at the first element that takes it.
  for (IQorUIElement *e : ElementsInOrder())
    if (e->NotifyMouseButtonUp(p))
      break;
  return 0;
}

// ---- Window drags ----------------------------------------------------------------------------

void CQorSIPUI::WindowDrag_DoStartDrag(HWND window, POINT p) {
  // The start origin and cursor are both kept in screen coordinates, so the offset between them
  // holds however far the cursor moves.
  m_bDragging = true;
  m_ptDragStartOrigin = POINT{0, 0};
  ClientToScreen(window, &m_ptDragStartOrigin);
  m_ptDragStartCursor = p;
  ClientToScreen(window, &m_ptDragStartCursor);
  // Capture keeps moves and the release coming to the window when the cursor leaves it.
  SetCapture(window);
}

void CQorSIPUI::WindowDrag_DoMouseMove(HWND window, CQorRectangle &rect) {
  POINT cursor{0, 0};
  GetCursorPos(&cursor);
  // The window keeps its offset from the cursor: origin (100, 50), press at (130, 70) and cursor
  // now at (200, 90) put it at (170, 70).
  rect.x = int32_t(cursor.x + (m_ptDragStartOrigin.x - m_ptDragStartCursor.x));
  rect.y = int32_t(cursor.y + (m_ptDragStartOrigin.y - m_ptDragStartCursor.y));
  if (window)
    SetWindowPos(window, nullptr, rect.x, rect.y, 0, 0, 0x1u | 0x4u);  // no size, no z-order
}

void CQorSIPUI::WindowDrag_DoFinishDrag() {
  m_bDragging = false;
  ReleaseCapture();
}

// ---- Right button: the account menu ----------------------------------------------------------

uint32_t CQorSIPUI::TrackAccountMenu(HMENU menu, POINT screen) {
  if (!menu)
    return 0;
  // The result is taken as the chosen item's command id, 0 when nothing was chosen.
  return uint32_t(TrackPopupMenu(menu, 0x102, screen.x, screen.y, 0, m_hMainWindow, nullptr));
}

std::string CQorSIPUI::AccountMenuItem(uint32_t id, CQorProxyInfo *p, bool &enabled) {
  auto text = [](const char *key) { return std::string(QorGetIniString(key, "").SafeGetStr()); };
  // The enabled flag goes back through the reference and decides whether the caller checks the
  // item.
  enabled = p->IsDataReady() && p->GetProxyServerEnabled();
  // An account counts as registered when its id is in m_registered, when it dials an IP directly,
  // or when it need not register.
  bool registered = m_registered.count(id) || p->GetDirectDialIP() || !p->GetShouldRegister();
  std::string name = p->GetDomain().SafeGetStr();
  if (p->GetDirectDialIP() && name.empty())
    name = text("ui_messages:RightMouseDirectDialIP");
  // With neither a domain nor a direct-dial text there is no item, and the caller skips the
  // account.
  if (name.empty())
    return std::string();
  std::string item = text("ui_messages:RightMouseProxy") +
                     (id == 0 ? text("ui_messages:RightMouseDefault") : std::to_string(id)) + " - " + name;
  // Disabled accounts get no status text: account 2 shows the proxy text, "2", " - " and its
  // domain.
  if (!enabled)
    return item;
  if (registered && p->GetDirectDialIP())
    item += text("ui_messages:RightMouseDirectDialIPRegistered");
  else if (registered && p->GetShouldRegister())
    item += text("ui_messages:RightMouseRegistered");
  else if (registered)
    item += text("ui_messages:RightMouseNARegistered");
  // A refused account has its servers and is tried again; only names that
  // do not resolve leave it without any.
  else if (p->NamesProxyServers() && !m_namesUnresolved.count(id))
    item += text("ui_messages:RightMouseRegistering");
  else
    item += text("ui_messages:RightMouseIncompleteSettings");
  return item;
}

LRESULT CQorSIPUI::OnMouseRightButtonDown(int32_t x, int32_t y) {
  if (m_bClosing || m_bModalWindowOpen)
    return 0;
  // Built without a display too; only showing it needs one.
  HMENU menu = CreatePopupMenu();
  // items counts the entries; last is the highest account command id, which the two tool entries
  // follow.
  uint32_t items = 0, last = 0;
  auto text = [](const char *key) { return std::string(QorGetIniString(key, "").SafeGetStr()); };
  if (QorGetIniBool("right_mouse_menu:show_proxy_information", true)) {
    // Account id i gets command i + 1, so 0 stays free for "nothing chosen".
    for (uint32_t id = 0; id < 10; ++id) {
      CQorProxyInfo *p = GetProxyInfo(id, true);
      if (!p)
        continue;
      bool enabled = false;
      std::string item = AccountMenuItem(id, p, enabled);
      if (item.empty())
        continue;
      AppendMenu(menu, enabled ? MF_CHECKED : MF_STRING, id + 1, item.c_str());
      last = id + 1;
      ++items;
    }
  }
  // With accounts listed, one separator goes before the wizard; without them but with the wizard,
  // the separator goes between the wizard and the log entry.
  bool separated = false;
  if (QorGetIniBool("right_mouse_menu:show_audio_tuning_wizard", true)) {
    if (items) {
      AppendMenu(menu, MF_SEPARATOR, 0, nullptr);
      separated = true;
    }
    // With accounts 0 and 3 listed, last is 4: the wizard gets 5 and the log 6, and choosing 4
    // opens account 3.
    AppendMenu(menu, MF_STRING, last + 1, text("ui_messages:RightMouseAudioTuningWizard").c_str());
    ++items;
  }
  if (QorGetIniDWORD("settings:AllowDiagnosticWindow", 1) &&
      QorGetIniBool("right_mouse_menu:show_diagnostic_log", true)) {
    if (items && !separated)
      AppendMenu(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenu(menu, MF_STRING, last + 2, text("ui_messages:RightMouseDiagnosticLog").c_str());
    ++items;
  }
  uint32_t chosen = 0;
  if (items) {
    POINT screen{x, y};
    ClientToScreen(m_hMainWindow, &screen);
    // The modal flag stays set while the menu is tracked, so other mouse and key handlers return
    // at once.
    m_bModalWindowOpen = true;
    chosen = TrackAccountMenu(menu, screen);
    m_bModalWindowOpen = false;
  }
  if (menu)
    DestroyMenu(menu);
  if (chosen == 0)
    return 0;
  if (chosen == last + 1)
    RequestAudioTuningWizard();
  else if (chosen == last + 2)
    RequestDiagnosticsWindowToggle();
  else
    ChooseAccountFromMenu(chosen - 1);
  return 0;
}

// A disabled account is switched on instead of dialled, unless its setting is permanent; its key
// is general:ProxyServerEnabled for account 0 and carries the number for the others.
void CQorSIPUI::ChooseAccountFromMenu(uint32_t account) {
  CQorProxyInfo *chosen = GetProxyInfo(account, true);
  if (!chosen)
    return;
  if (!chosen->IsDataReady() || !chosen->GetProxyServerEnabled()) {
    std::string key = "general:ProxyServerEnabled" + (account ? std::to_string(account) : std::string());
    if (QorIsIniPermanent(key.c_str()))
      return;
    chosen->SetProxyServerEnabled(true);
    QorSetIniDWORD(key.c_str(), 1, false);
    if (m_pSIPProtocolPeer)
      m_pSIPProtocolPeer->NotifySettingsChanged();
    NotifyMenuHandlerReloadMenuIniSettings();
    return;
  }
  // The focused line is reused only when idle and not in a conference; otherwise an unused line is
  // taken, and with none the call returns.
  uint32_t line = kNoLine;
  TLineInfo *focus = m_nFocusLine == kNoLine ? nullptr : GetLineByID(m_nFocusLine, true, false);
  if (focus && !focus->inConference && focus->idle) {
    line = m_nFocusLine;
  } else {
    line = GetUnusedLineID();
  }
  if (line == kNoLine)
    return;
  TLineInfo *record = GetLineByID(line, false, false);
  SetLineInFocus(line);
  record->account = account;
  // Prefix rules come in groups of three texts (prefix, prepend, length):
  // the prefix of another account's rule that starts the number goes first.
  std::string number = record->dialString.SafeGetStr(), strip;
  auto prefixes = [](CQorProxyInfo *p) {
    std::vector<std::string> texts, firsts;
    const CVsList<CVsString> &list = p->GetDialPrefixes();
    for (TVsStrick_VS_POS pos = list.GetHeadPosition(); pos;)
      texts.push_back(list.GetNext(pos).SafeGetStr());
    // Only complete groups count, so a trailing group of one or two texts is ignored.
    for (size_t i = 0; i + 3 <= texts.size(); i += 3)
      firsts.push_back(texts[i]);
    return firsts;
  };
  // Enabled accounts are checked in id order and strip keeps the last prefix that matches,
  // compared without case.
  for (uint32_t id = 0; id < 10; ++id) {
    CQorProxyInfo *p = GetProxyInfo(id, true);
    if (!p || !p->IsDataReady() || !p->GetProxyServerEnabled())
      continue;
    for (const std::string &prefix : prefixes(p))
      if (!prefix.empty() && number.size() >= prefix.size() && strncasecmp(number.c_str(), prefix.c_str(), prefix.size()) == 0)
        strip = prefix;
  }
  number.erase(0, strip.size());
  std::vector<std::string> own = prefixes(chosen);
  // The chosen account's prefix goes on only when it has exactly one rule: "90123" with another
  // account's prefix "9" and a single own rule "8" becomes "80123".
  if (own.size() == 1)
    number = own[0] + number;
  record->dialString = number.c_str();
  record->completion = "";
  if (m_pSIPProtocolPeer)
    m_pSIPProtocolPeer->RequestDigitDialed(line, !number.empty());
  SetDialButtonState();
  NotifyRepaint(m_hMainWindow, false);
}

// ---- Characters and keys ---------------------------------------------------------------------

LRESULT CQorSIPUI::OnChar(uint32_t ch) {
  // Elements get the character first; one that takes it ends the call.
  if (m_bClosing || m_bModalWindowOpen)
    return 0;
  for (IQorUIElement *e : ElementsInOrder())
    if (e->NotifyChar(ch))
      return 0;
  if (m_bAllowDialURI) {
    if (ch == ' ') {
      // A permanent setting keeps the mode fixed, but the space is still swallowed. The stored
      // value is the opposite of free text: 1 when letters become digits.
      if (!QorIsIniPermanent("settings:LettersToDigitMode")) {
        m_bFreeText = !m_bFreeText;
        QorSetIniDWORD("settings:LettersToDigitMode", m_bFreeText ? 0 : 1, false);
      }
      return 0;
    }
    if (m_bFreeText) {
      // In free-text mode, printable ASCII other than space goes into the number as typed;
      // anything else is dropped.
      if (ch > 0x20 && ch < 0x7F) {
        AddDigit(char(ch));
        NotifyRepaint(m_hMainWindow, false);
      }
      return 0;
    }
  }
  int id = LetterButton(ch);
  if (id >= 0) {
    // A letter presses and releases its dial-pad button through the same events a click sends.
    NotifyEvent(uint32_t(id), 1);
    NotifyEvent(uint32_t(id), 0);
  }
  return 0;
}

LRESULT CQorSIPUI::OnVirtualKeyDown(uint32_t key, uint32_t flags) {
  if (m_bClosing || m_bModalWindowOpen)
    return 0;
  // Esc reaches the elements as F11.
  if (key == VK_ESCAPE)
    key = VK_F11;
  for (IQorUIElement *e : ElementsInOrder())
    if (e->NotifyVirtualKeyDown(key, flags))
      break;
  return 0;
}

LRESULT CQorSIPUI::OnVirtualKeyUp(uint32_t key, uint32_t flags) {
  if (m_bClosing || m_bModalWindowOpen)
    return 0;
  // Esc stands for F11 on the way up too, so the mute toggle re-arms.
  if (key == VK_ESCAPE)
    key = VK_F11;
  // Every element sees the release, not only the first, so none is left thinking a key is still
  // down.
  for (IQorUIElement *e : ElementsInOrder())
    e->NotifyVirtualKeyUp(key, flags);
  return 0;
}

LRESULT CQorSIPUI::OnHotKeyDown(uint32_t key, uint32_t flags) {
  // A hotkey that is already held is ignored, so key repeats give a single key-down.
  if (m_bClosing || m_bPushToTalkHeld)
    return 0;
  if (key == m_nPushToTalkKey) {
    m_bPushToTalkHeld = true;
    OnVirtualKeyDown(key, flags);
  }
  return 0;
}

void CQorSIPUI::OnCheckHotKeyTick() {
  // The push-to-talk key is polled; the top bit of the state means it is down now, and the release
  // reaches the elements only from this tick.
  bool down = (GetAsyncKeyState(m_nPushToTalkKey) & 0x8000) != 0;
  if (!m_bPushToTalkHeld && down) {
    m_bPushToTalkHeld = true;
    OnVirtualKeyDown(m_nPushToTalkKey, 0);
  } else if (m_bPushToTalkHeld && !down) {
    m_bPushToTalkHeld = false;
    OnVirtualKeyUp(m_nPushToTalkKey, 0);
  }
}

// ---- Tooltips --------------------------------------------------------------------------------

HWND CQorSIPUI::CreateToolTipWindow(HWND window) {
  HWND tip = CreateWindowEx(0, "tooltips_class32", nullptr, 0x80000003u, CW_USEDEFAULT, CW_USEDEFAULT,
                            CW_USEDEFAULT, CW_USEDEFAULT, window, nullptr, GetHinstance(), nullptr);
  // Null goes back when the tooltip window cannot be made, and ChangeOrRemoveToolTip then does
  // nothing.
  if (!tip)
    return nullptr;
  SetWindowPos(tip, HWND(intptr_t(-1)), 0, 0, 0, 0, 19);
  TToolRecord tool{};
  tool.size = 44;
  tool.flags = 0x111;
  tool.window = window;
  // The tool's id is the window handle itself.
  tool.id = UINT_PTR(window);
  SendMessage(tip, 1074, 0, LPARAM(&tool));
  return tip;
}

void CQorSIPUI::ChangeOrRemoveToolTip(HWND toolTip, const CVsString &oldText, const CVsString &newText) {
  if (!toolTip)
    return;
  // The message with 0 goes out when either text is empty, the text is always updated, and the
  // message with 1 follows only for non-empty new text.
  if (newText.IsEmpty() || oldText.IsEmpty())
    SendMessage(toolTip, 2025, 0, 0);
  TToolRecord tool{};
  tool.size = 44;
  tool.window = m_hMainWindow;
  tool.id = UINT_PTR(tool.window);
  tool.text = const_cast<char *>(newText.SafeGetStr());
  SendMessage(toolTip, 1081, 0, LPARAM(&tool));
  if (!newText.IsEmpty())
    SendMessage(toolTip, 2025, 1, 0);
}

// ---- Copy and paste --------------------------------------------------------------------------

bool CQorSIPUI::CheckForCopyAndPasteUserRequests(uint32_t key, uint32_t flags) {
  // Letter codes may come in either case; Insert is the layer's code 27.
  uint32_t upper = key < 0x80 ? uint32_t(toupper(int(key))) : key;
  // Flags must equal exactly kCtrl or kShift, so extra modifiers cancel both copy and paste.
  bool copy = (key == VK_INSERT_LAYER && flags == kCtrl) || (upper == 'C' && flags == kCtrl);
  bool paste = (key == VK_INSERT_LAYER && flags == kShift) || (upper == 'V' && flags == kCtrl);
  if (copy)
    DoCopy();
  else if (paste)
    DoPaste();
  return copy || paste;
}

// The displayed line's number, else the last hung-up call's when it was on that line, else an
// empty string.
CVsString CQorSIPUI::GetCurrentlyDisplayedPhoneNumber() {
  if (TLineInfo *record = GetLineByID(m_nDisplayedLine, true, false))
    return record->dialString;
  if (m_pLastHungUp && m_pLastHungUp->line == m_nDisplayedLine)
    return m_pLastHungUp->dialString;
  return CVsString();
}

void CQorSIPUI::DoCopy() {
  CVsString number = GetCurrentlyDisplayedPhoneNumber();
  if (!number.IsEmpty())
    SetClipboardText(number.SafeGetStr());
}

void CQorSIPUI::DoPaste() {
  CVsString text = GetClipboardText();
  if (!text.IsEmpty())
    DoPaste(text.SafeGetStr());
}

// Each character is one synchronous key message, possibly a tone request:
// no more than a dial string can hold.
void CQorSIPUI::DoPaste(const char *text) {
  size_t n = 0;
  // kMaxDialString caps the count, and button lock-outs are cancelled after each character before
  // the next is sent.
  for (const char *p = text; p && *p && n < kMaxDialString; ++p, ++n) {
    SendCharToMainWindow(uint8_t(*p));
    CancelButtonLockOuts();
  }
}

void CQorSIPUI::CancelButtonLockOuts() {
  for (CQorButton *b : m_pButtons)
    if (b)
      b->CancelLockOut();
}

void CQorSIPUI::SendCharToMainWindow(uint32_t ch) {
  // SendMessage returns only after the character has been handled, and without a window OnChar is
  // called directly.
  if (m_hMainWindow)
    SendMessage(m_hMainWindow, WM_CHAR, WPARAM(ch), 1);
  else
    OnChar(ch);
}

bool CQorSIPUI::SetClipboardText(const char *text) {
  size_t length = strlen(text);
  // The copy includes the terminating zero, hence length + 1.
  HANDLE memory = GlobalAlloc(0x42, length + 1);
  char *bytes = memory ? static_cast<char *>(GlobalLock(memory)) : nullptr;
  if (!bytes) {
    if (memory)
      GlobalFree(memory);
    return false;
  }
  memcpy(bytes, text, length + 1);
  GlobalUnlock(memory);
  if (!OpenClipboard(m_hMainWindow)) {
    GlobalFree(memory);
    return false;
  }
  EmptyClipboard();
  bool taken = SetClipboardData(1, memory) != nullptr;
  CloseClipboard();
  // The memory is freed on every failure; once the clipboard accepts it, the clipboard owns it and
  // it is not freed here.
  if (!taken)
    GlobalFree(memory);
  return taken;
}

CVsString CQorSIPUI::GetClipboardText() {
  CVsString text;
  // The result is empty when the clipboard cannot be opened or holds no data of this format.
  if (!OpenClipboard(m_hMainWindow))
    return text;
  if (HANDLE memory = GetClipboardData(1)) {
    if (const char *bytes = static_cast<const char *>(GlobalLock(memory)))
      text = bytes;
    GlobalUnlock(memory);
  }
  CloseClipboard();
  return text;
}
