// Dialing: the dial string with alpha dialling and completion, the dial
// codes, the account choice by dial prefix, the call request, dialling a given
// number on a free line, and the list of numbers dialled before.
#include "interfaces/qorprogram.h"
#include "foundation/vsascii.h"
#include "interfaces/qorservices.h"
#include "settings/qorsettings.h"
#include "portability/dialog.h"
#include "ui/qorsipui.h"

#include <stdio.h>
#include <stdlib.h>
#include <strings.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Caps the previously dialled list and sets how many last_dialed:NumberN keys are read, 1 to 50.
constexpr size_t kMaxPreviouslyDialed = 50;
// All ones means no account: as preferred it lets every account compete, and as a speed dial's
// account it keeps the caller's choice.
constexpr uint32_t kNoAccount = 0xFFFFFFFFu;

// The letters each key steps through in alpha mode, searched in this order.
const char *const kAlphaGroups[] = {"@.-_1", "abc2", "def3", "ghi4", "jkl5", "mno6", "pqrs7", "tuv8", "wxyz9",
                                    "ABC2",  "DEF3", "GHI4", "JKL5", "MNO6", "PQRS7", "TUV8", "WXYZ9"};

// Returns the first group holding c, so a digit maps to its lowercase group: '2' and 'b' give 1,
// 'B' gives 10, '0' or '*' give -1. The c test keeps strchr from matching the terminator.
int AlphaGroup(char c) {
  for (size_t i = 0; i < sizeof kAlphaGroups / sizeof kAlphaGroups[0]; ++i)
    if (strchr(kAlphaGroups[i], c) && c)
      return int(i);
  return -1;
}



// A dial string that would break the request line or a header is not dialled.
bool FitsInAURI(const std::string &number) {
  // Control characters, space, DEL, double quotes and angle brackets fail; bytes from 0x80 up
  // pass.
  for (unsigned char c : number)
    if (c <= 0x20 || c == 0x7F || c == '"' || c == '<' || c == '>')
      return false;
  return true;
}

// The account's dial-prefix rules as (prefix, prepend, length) groups; a
// trailing incomplete group is dropped.
std::vector<std::string> RuleItems(const CQorProxyInfo &account) {
  std::vector<std::string> items;
  const CVsList<CVsString> &list = account.GetDialPrefixes();
  for (TVsStrick_VS_POS pos = list.GetHeadPosition(); pos;)
    items.push_back(list.GetNext(pos).SafeGetStr());
  // E.g. seven items keep the first six, two whole rules.
  items.resize(items.size() / 3 * 3);
  return items;
}

}  // namespace

// ---- Lines for dialling --------------------------------------------------------------------

uint32_t CQorSIPUI::GetDialingLineID() {
  // Goes by the idle flag (dial tone, with digits or not, as last reported),
  // the focus line first: a line reported back at eIdle is not taken here.
  auto usable = [](const TLineInfo *r) { return !r || r->idle; };
  // The focus line wins when it has no record yet or is idle; otherwise the first shown line
  // passing the same test is used.
  if (m_nFocusLine != kNoLine) {
    auto it = m_lines.find(m_nFocusLine);
    if (usable(it == m_lines.end() ? nullptr : it->second))
      return m_nFocusLine;
  }
  return FirstShownLine(usable);
}

uint32_t CQorSIPUI::GetUnusedLineID() const {
  // An unused line is one with no record at all; an idle record does not count.
  return FirstShownLine([](const TLineInfo *r) { return !r; });
}

// ---- The dial string -----------------------------------------------------------------------

void CQorSIPUI::AddDigit(char c) {
  uint32_t line = m_nFocusLine;
  TLineInfo *record = nullptr;
  if (line != kNoLine) {
    record = GetLineByID(line, false, false);
  } else {
    line = GetDialingLineID();
    if (line == kNoLine)
      return;
    record = GetLineByID(line, false, true);
  }
  if (!record)
    return;
  std::string dial = record->dialString.SafeGetStr();
  // Digits are taken only while the line state is below 3 and the string is under kMaxDialString;
  // a full string still gets the ##00 check below.
  if (record->state < 3 && dial.size() < CQorSIPUI::kMaxDialString) {
    if (!m_bAlphaDial) {
      dial.push_back(c);
    } else if (m_bAlphaNext) {
      // After '#' the next key is taken literally, '#' as "##", so typing # # 0 0 in alpha mode
      // yields "##00" and switches the mode off.
      dial += c == '#' ? "##" : std::string(1, c);
      m_bAlphaNext = false;
    } else if (c == '*') {
      // In alpha mode '*' deletes the last character instead of adding one.
      if (!dial.empty())
        dial.pop_back();
    } else if (c == '#') {
      m_bAlphaNext = true;
    } else {
      int group = dial.empty() ? -1 : AlphaGroup(dial.back());
      // Pressing a key again cycles the last character through its group and wraps: key 2 pressed
      // repeatedly gives "2", then "a", "b", "c", "2".
      if (group >= 0 && group == AlphaGroup(c)) {
        const char *letters = kAlphaGroups[group];
        const char *at = strchr(letters, dial.back());
        dial.back() = at[1] ? at[1] : letters[0];
      } else {
        dial.push_back(c);
      }
    }
  }
  // "##00" switches alpha mode and leaves no trace.
  if (dial.size() >= 4 && dial.compare(dial.size() - 4, 4, "##00") == 0) {
    dial.resize(dial.size() - 4);
    m_bAlphaDial = !m_bAlphaDial;
    m_bAlphaNext = false;
  }
  record->dialString = dial.c_str();
  // The engine hears whether the line now holds any digits.
  if (m_pSIPProtocolPeer)
    m_pSIPProtocolPeer->RequestDigitDialed(line, !dial.empty());
  ChooseCompletion(record);
  SetDialButtonState();
  NotifyRepaint(m_hMainWindow, false);
}

void CQorSIPUI::ChooseCompletion(TLineInfo *record) {
  if (!record)
    return;
  record->completion = "";
  std::string dial = record->dialString.SafeGetStr();
  if (dial.empty())
    return;
  // The list is newest first, so the most recent longer number starting with the digits, in any
  // case, is offered: "55" with "5551234" stored completes to it; an exact match is skipped.
  for (const CVsString &entry : m_previouslyDialed) {
    std::string text = entry.SafeGetStr();
    if (text.size() != dial.size() && VsStartsWithNoCase(text, dial)) {
      record->completion = entry;
      return;
    }
  }
}

bool CQorSIPUI::PutNumberInDialString(const char *number) {
  if (!number || !*number || m_bClosing)
    return false;
  uint32_t line = GetDialingLineID();
  if (line == kNoLine)
    return false;
  TLineInfo *record = GetLineByID(line, false, false);
  std::string clean;
  // Control characters and DEL are dropped and the result cut at kMaxDialString; the new string
  // replaces any digits already typed.
  for (const char *p = number; *p && clean.size() < CQorSIPUI::kMaxDialString; ++p)
    if (static_cast<unsigned char>(*p) >= 0x20 && *p != 0x7f)
      clean.push_back(*p);
  record->dialString = clean.c_str();
  SetLineInFocus(line);
  ChooseCompletion(record);
  m_bShowApplicationPending = true;
  NotifyRepaint(m_hMainWindow, true);
  return true;
}

// ---- Dialling and hanging up ---------------------------------------------------------------

bool CQorSIPUI::ConfirmCleanRegistry() {
  if (QorIsRunningHeadless() || !m_hMainWindow)
    return false;
  CVsString text = QorGetIniString("ui_messages:ConfirmCleanRegistry",
                                   "Reset every stored setting, accounts and passwords included?");
  // The flag stays set while the box is up, which keeps NotifyEvent from taking keypad digits.
  m_bModalWindowOpen = true;
  int answer = MessageBox(m_hMainWindow, text.SafeGetStr(), "Fenwa", MB_YESNO);
  m_bModalWindowOpen = false;
  return answer == IDYES;
}

void CQorSIPUI::RequestCleanRegistrySettings() {
  if (IQorProgram *module = QorGetProgram())
    module->CleanRegistrySettings();
}

void CQorSIPUI::PushPreviouslyDialed(const CVsString &number) {
  auto same = std::find_if(m_previouslyDialed.begin(), m_previouslyDialed.end(),
                           [&](const CVsString &entry) { return strcmp(entry.SafeGetStr(), number.SafeGetStr()) == 0; });
  // A number already listed moves to the front; otherwise a full list loses its oldest entry, so
  // it never exceeds 50.
  if (same != m_previouslyDialed.end())
    m_previouslyDialed.erase(same);
  else if (m_previouslyDialed.size() >= kMaxPreviouslyDialed)
    m_previouslyDialed.resize(kMaxPreviouslyDialed - 1);
  m_previouslyDialed.insert(m_previouslyDialed.begin(), number);
}

void CQorSIPUI::DialButtonPressed(bool dial) {
  if (m_bShuttingDown || IsFocusLineInConference() || m_nFocusLine == kNoLine)
    return;
  const uint32_t line = m_nFocusLine;
  TLineInfo *record = GetLineByID(line, true, false);
  if (!record)
    return;
  bool hangUp = false;
  CVsString number;
  // dial false always hangs up the focus line; an empty dial string does the same unless the menu
  // handler takes the press.
  if (!dial) {
    hangUp = true;
  } else if (!record->idle) {
    // A call exists: the dial key does nothing more.
  } else if (record->dialString.IsEmpty()) {
    if (OnMenuHandlerCheckCallButtonPressedHandled())
      return;
    hangUp = true;
  } else {
    number = record->dialString;
  }

  bool cleaned = false;
  if (!number.IsEmpty()) {
    CVsString cleanCode = QorGetIniString("special_dial_numbers:CleanRegistry", "");
    // The unlock code is a convenience switch for the hidden menu items, the
    // same in every copy: it guards nothing.
    CVsString hiddenCode = QorGetIniString("special_dial_numbers:LoadHiddenMenuSettings", "");
    bool isClean = !cleanCode.IsEmpty() && VsEqualNoCase(cleanCode.SafeGetStr(), number.SafeGetStr());
    bool isHidden = !hiddenCode.IsEmpty() && VsEqualNoCase(hiddenCode.SafeGetStr(), number.SafeGetStr());
    // Neither special code is dialled and both end the line; the executed message shows for the
    // hidden-menu code and for a confirmed reset only.
    if (isClean || isHidden) {
      bool executed = isHidden;
      if (isClean && ConfirmCleanRegistry()) {
        RequestCleanRegistrySettings();
        cleaned = executed = true;
      }
      if (isHidden)
        QorSetIniDWORD("menu_settings:LoadHiddenSettings", 1, false);
      if (executed)
        record->message = QorGetIniString("ui_messages:CommandExecuted", "");
      hangUp = true;
    } else {
      CVsString uri = number;
      uint32_t account = 0;
      // The line's current account is the preferred one; on failure the line shows the refusal and
      // is hung up.
      if (!CreateSIPURL(uri, account, record->account)) {
        record->message = QorGetIniString("ui_messages:CallNotApproved", "");
        hangUp = true;
      } else {
        SetLineInFocus(line);
        record->account = account;
        if (m_pSIPProtocolPeer)
          m_pSIPProtocolPeer->RequestCall(line, uri.SafeGetStr(), account, nullptr);
        m_sLastDialed = number;
        if (CQorButton *redial = GetButton(54)) {
          if (!redial->IsVisible()) {
            redial->SetVisible(true);
            redial->Repaint(true);
          }
          SetPhoneToolTip(54, nullptr);
        }
      }
    }
  }
  // The last dialled number goes to the front of the list even when nothing was dialled this time.
  if (hangUp && m_pSIPProtocolPeer)
    m_pSIPProtocolPeer->RequestLineHangup(line);
  // The reset empties the list whatever was dialled before it in this session,
  // so the list is not written back into the cleaned settings at exit.
  if (cleaned) {
    m_previouslyDialed.clear();
    m_sLastDialed = "";
  } else if (!m_sLastDialed.IsEmpty()) {
    PushPreviouslyDialed(m_sLastDialed);
  }
  NotifyRepaint(m_hMainWindow, false);
}

bool CQorSIPUI::CreateSIPURL(CVsString &numberInOut, uint32_t &accountOut, uint32_t preferred) {
  accountOut = 0;
  if (numberInOut.IsEmpty())
    return false;
  // A phone book speed dial gives its entry's address, and its account
  // unless the entry has none.
  CVsString speedDial = numberInOut;
  uint32_t entryAccount = kNoAccount;
  // On a false return numberInOut may already hold the speed dial's address.
  if (OnMenuHandlerCheckSpeedDial(speedDial, entryAccount)) {
    numberInOut = speedDial;
    if (entryAccount != kNoAccount)
      preferred = entryAccount;
  }
  std::string number = numberInOut.SafeGetStr();
  if (number.empty())
    return false;
  // A leading sip: in any case and every character of DialStripCharacters are removed before
  // matching.
  if (VsStartsWithNoCase(number, "sip:"))
    number.erase(0, 4);
  std::string strip = QorGetIniString("settings:DialStripCharacters", "").SafeGetStr();
  for (char c : strip)
    number.erase(std::remove(number.begin(), number.end(), c), number.end());

  // The account by dial prefix: the longest matching prefix wins, a rule with
  // a length only for numbers of that length, and those over all others.
  std::string bestPrefix, bestPrepend;
  size_t bestLength = 0;
  uint32_t chosen = preferred, fallback = kNoAccount;
  bool exactSeen = false;
  // Accounts 0 to 9 are tried, or only the preferred one; disabled or unready accounts are
  // skipped, and the first without rules becomes the fallback.
  for (uint32_t i = 0; i < 10; ++i) {
    if (preferred != kNoAccount && i != preferred)
      continue;
    CQorProxyInfo *account = GetProxyInfo(i, true);
    if (!account || !account->IsDataReady() || !account->GetProxyServerEnabled())
      continue;
    std::vector<std::string> rules = RuleItems(*account);
    if (rules.empty() && fallback == kNoAccount)
      fallback = i;
    for (size_t r = 0; r < rules.size(); r += 3) {
      const std::string &prefix = rules[r], &prepend = rules[r + 1];
      bool ruleExact = false, earlierExact = exactSeen;
      unsigned long length = strtoul(rules[r + 2].c_str(), nullptr, 10);
      if (length != 0) {
        if (number.size() != length)
          continue;
        exactSeen = ruleExact = true;
      }
      // E.g. number 0049301234, account 0 rule (00, empty, 0), account 1 rule (0049, +49, 0): 00
      // matches first, 0049 is longer and wins, and the number becomes +49301234 on account 1.
      if (!prefix.empty() && (prefix.size() <= bestLength || !VsStartsWithNoCase(number, prefix)))
        continue;
      if (!exactSeen) {
        // Before any length rule matches, an empty-prefix rule applies only if no prefix matched
        // and no fallback exists; after one, only length rules count and an empty-prefix one
        // cannot replace an earlier length match.
        if (prefix.empty() && (bestLength != 0 || fallback != kNoAccount))
          continue;
      } else if (!ruleExact || (earlierExact && prefix.empty())) {
        continue;
      }
      bestPrefix = prefix;
      bestPrepend = prepend;
      if (!prefix.empty())
        bestLength = prefix.size();
      chosen = i;
    }
  }
  if (!bestPrefix.empty() && VsStartsWithNoCase(number, bestPrefix))
    number.erase(0, bestPrefix.size());
  if (!bestPrepend.empty())
    number.insert(0, bestPrepend);
  // With no rule chosen the preferred account stays chosen; without a preferred one the fallback
  // is used.
  if (chosen == kNoAccount)
    chosen = fallback;
  if (chosen == kNoAccount)
    return false;
  CQorProxyInfo *account = GetProxyInfo(chosen, false);
  if (!account || !account->IsDataReady() || !account->GetProxyServerEnabled())
    return false;
  if (number.empty() || !FitsInAURI(number))
    return false;
  std::string uri;
  // A bare number gets the account's domain, or domain.invalid without one, and a direct-dial IP
  // account gets sip:@ before it; a number holding @ is dialled only when m_bAllowDialURI is set.
  if (number.find('@') == std::string::npos) {
    if (account->GetDirectDialIP()) {
      uri = "sip:@" + number;
    } else {
      std::string domain = account->GetDomain().SafeGetStr();
      uri = "sip:" + number + "@" + (domain.empty() ? std::string("domain.invalid") : domain);
    }
  } else if (m_bAllowDialURI) {
    uri = "sip:" + number;
  } else {
    return false;
  }
  numberInOut = uri.c_str();
  accountOut = chosen;
  return true;
}

void CQorSIPUI::GrabUnusedLineAndPhoneThisNumber(const char *number) {
  if (!number || !*number)
    return;
  CVsString uri = number;
  uint32_t account = 0;
  // No account is preferred, so the prefix rules alone choose it.
  if (!CreateSIPURL(uri, account, kNoAccount))
    return;
  uint32_t line = GetUnusedLineID();
  if (line == kNoLine) {
    fprintf(stderr, "fenwa: no free line to dial on\n");
    return;
  }
  TLineInfo *record = GetLineByID(line, false, true);
  if (!record)
    return;
  record->account = account;
  // The dial string keeps the number as given while the call uses the built URI; a line already
  // holding a call or digits is left alone.
  if (record->idle && record->dialString.IsEmpty()) {
    record->dialString = number;
    if (m_pSIPProtocolPeer)
      m_pSIPProtocolPeer->RequestCall(line, uri.SafeGetStr(), account, nullptr);
  }
}

HRESULT CQorSIPUI::NotifyDialIfCanDial(bool flag) {
  if (m_bShuttingDown || m_bClosing)
    return S_OK;
  TLineInfo *record = m_nFocusLine == kNoLine ? nullptr : GetLineByID(m_nFocusLine, true, false);
  // A focus line in state 1 or 2 dials its digits or, with none, hangs up; otherwise flag presses
  // the keypad's '#' key, event 11.
  if (record && (record->state == 1 || record->state == 2))
    DialButtonPressed(!record->dialString.IsEmpty());
  else if (flag)
    NotifyEvent(11, 1);
  return S_OK;
}

// ---- Numbers dialled before ----------------------------------------------------------------

void CQorSIPUI::LoadPreviouslyDialedNumbers() {
  m_previouslyDialed.clear();
  // Empty keys are skipped, so gaps in the stored numbering close up.
  for (size_t n = 1; n <= kMaxPreviouslyDialed; ++n) {
    CVsString value = QorGetIniString(("last_dialed:Number" + std::to_string(n)).c_str(), "");
    if (!value.IsEmpty())
      m_previouslyDialed.push_back(value);
  }
}

void CQorSIPUI::SavePreviouslyDialedNumbers() {
  size_t position = 1;
  for (const CVsString &entry : m_previouslyDialed) {
    // Positions follow the list, so an empty entry leaves its key unwritten but still uses its
    // number.
    if (!entry.IsEmpty())
      QorSetIniString(("last_dialed:Number" + std::to_string(position)).c_str(), entry.SafeGetStr(), false);
    ++position;
  }
}
