/*
 * Connects a menu tree of CQorMenu2 nodes under a CQorRootMenu2 to the host window and the
 * settings store. It builds and lays out the tree, forwards mouse and key input to it, fills its
 * dynamic lists (ring tones, audio and USB devices, both call histories, the phone book), records
 * calls into the history, imports and exports the phone book as CSV, and answers the tree's
 * callbacks for special commands, input filters, reloads and edits. CreateMenuHandlerMenu must run
 * first; until MenuHandlerLoadMenuComplete runs, the tree is the loader thread's, so most entry
 * points check IsMenuLoaded and calls seen meanwhile wait in m_earlyCalls. Edits set
 * m_bListsChanged with a time, and the tick saves the lists to numbered settings keys once
 * kListSaveDelayMs has passed.
 */
#include "ui/menuhandler/qormenuhandler.h"
#include "foundation/vsascii.h"

#include "settings/qorproxyinfo.h"
#include "settings/qorsettings.h"
#include "settings/qorsettingshelpers.h"
#include "foundation/vsfile.h"
#include "foundation/vsnumeric.h"
#include "foundation/vsregistry.h"
#include "foundation/vssystem.h"
#include "portability/syscalls.h"
#include "portability/wave.h"
#include "portability/weburl.h"
#include "sip/message/sipurl.h"
#include "ui/menus/qormenutext.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef WM_KEYDOWN
// Fallback message codes for headers that lack them; the root's OnWindowMessage is handed these
// values.
#define WM_KEYDOWN 0x0100u
#endif
#ifndef WM_CHAR
#define WM_CHAR 0x0102u
#endif

namespace {

// Default for a numbered ProxyID key that is read: getting it back means the key is absent, which
// ends the walks in FillHistory and FillPhoneBook.
const DWORD kListEnd = 4294967294u;



// Reads a settings string, giving dflt when the key is absent, as a std::string.
std::string Setting(const std::string &key, const char *dflt = "") {
  return QorGetIniString(key.c_str(), dflt).SafeGetStr();
}

// A direct child by command filter (exact case).
CQorMenu2 *Child(CQorMenu2 *node, const char *filter) {
  if (!node)
    return nullptr;
  // Compares with std::string ==, so the match is case-sensitive; only direct children are
  // searched and the first match wins.
  for (size_t i = 0; i < node->GetChildCount(); ++i) {
    CQorMenu2 *c = node->GetChildAtIndex(i);
    if (c->m_sCommandFilter == filter)
      return c;
  }
  return nullptr;
}

// The node is heap-allocated and has no parent; the caller hands it to a parent with an Adopt
// call. The flags come from a list such as "string,add,delete".
CQorMenu2 *NewNode(const std::string &label, const char *flags, const char *filter) {
  CQorMenu2 *n = new CQorMenu2;
  n->m_sLabel = label;
  n->m_dwFlags = QorParseMenuFlags(flags);
  n->m_sCommandFilter = filter;
  return n;
}

// Local time as MM-DD-YYYY HH:MM:SS, each field zero-padded; this is the text stored as a call's
// start time.
std::string NowText() {
  SYSTEMTIME t;
  GetLocalTime(&t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d-%02d-%04d %02d:%02d:%02d", t.wMonth, t.wDay, t.wYear, t.wHour, t.wMinute,
                t.wSecond);
  return buf;
}

// Milliseconds to hours:minutes:seconds, with hours not wrapped. Example: 3725000 ms gives
// 3725000/3600000 = 1 hour, 62 % 60 = 2 minutes and 3725 % 60 = 5 seconds, so "01:02:05".
std::string DurationText(uint64_t elapsed) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02" PRIu64 ":%02u:%02u", elapsed / 3600000u,
                static_cast<unsigned>((elapsed / 60000u) % 60u), static_cast<unsigned>((elapsed / 1000u) % 60u));
  return buf;
}

// Caller names and addresses as they may be stored and shown.
std::string CleanName(const std::string &s) { return QorTrimText(QorCleanText(s)); }

// The settings section a history is stored under, and the filter of its list in the tree.
const char *HistorySection(bool received) { return received ? "menu_received_calls" : "menu_dialed_calls"; }
const char *HistoryList(bool received) { return received ? "received_calls" : "dialed_calls"; }

}  // namespace

// The id of the constructing thread is kept as m_uiThread, and the clock starts as VsGetClockTick.
CQorMenuHandler::CQorMenuHandler(IQorMenuHandlerHost *host)
    : m_pHost(host), m_uiThread(std::this_thread::get_id()), m_clock(VsGetClockTick) {}

// The tree is released in the body, before any other member is destroyed.
CQorMenuHandler::~CQorMenuHandler() { m_pRoot.reset(); }

// An empty m_clock falls back to VsGetClockTick.
uint64_t CQorMenuHandler::Now() const { return m_clock ? m_clock() : VsGetClockTick(); }

// Null until CreateMenuHandlerMenu has built a root.
CQorMenu2 *CQorMenuHandler::FindList(const char *filter) {
  return m_pRoot ? m_pRoot->SearchChildrenForSpecialCommandOrFilter(filter) : nullptr;
}

CQorMenu2 *CQorMenuHandler::PhoneBookTemplate() {
  // Copies lose the "new" flag, so a book whose template was taken out of the
  // tree is not mistaken for one whose first entry is the template.
  CQorMenu2 *book = FindList("phonebook");
  // Only a first child carrying QOR_MENU_NEW counts as the template; the address-book methods
  // treat positions 1 to count-1 as real entries.
  CQorMenu2 *first = book ? book->GetFirstChild() : nullptr;
  return first && (first->m_dwFlags & QOR_MENU_NEW) ? first : nullptr;
}

// ---------------------------------------------------------------- life

void CQorMenuHandler::CreateMenuHandlerMenu() {
  // Replaces any earlier tree; layout comes from settings before the skin and the menu text are
  // applied.
  m_pRoot.reset(new CQorRootMenu2(this));
  m_pRoot->StaticSetup();
  ReloadMenuHandlerMenuSettings();
  int dw = 0, dh = 0;
  m_pHost->GetMenuWindowExtraSize(dw, dh);
  // Index 0 is a placeholder so that each array index equals its command id, 1 to 11; every
  // rectangle is moved down by the host's extra height dh.
  static const char *const kCommandSections[] = {
      nullptr, "menu_display_command_select", "menu_display_command_back", "menu_display_command_delete",
      "menu_display_command_add", "menu_display_command_call", "menu_display_command_up",
      "menu_display_command_down", "menu_display_command_home", "menu_display_command_end",
      "menu_display_command_tab_backward", "menu_display_command_tab_forward"};
  for (int id = 1; id <= 11; ++id) {
    CQorRectangle r = QorGetIniRectangle(kCommandSections[id]);
    m_pRoot->SetCommandRectangle(id, r.x, r.y + dh, r.width, r.height);
  }
  m_pHost->SetupRootMenuFromSkin(m_pRoot.get());
  LoadImportOptions();
  // Starts loading the menu text; the lists are filled only when MenuHandlerLoadMenuComplete runs.
  MenuHandlerLoadSettings();
}

void CQorMenuHandler::DestroyMenuHandlerMenu() {
  // Saves before the tree is dropped; the save does nothing if the menus never loaded.
  MenuHandlerSaveSettings();
  m_pRoot.reset();
}

void CQorMenuHandler::ReloadMenuHandlerMenuSettings() {
  if (!m_pRoot)
    return;
  int dw = 0, dh = 0;
  m_pHost->GetMenuWindowExtraSize(dw, dh);
  CQorRectangle area = QorGetIniRectangle("menu_display_area");
  // Rows are spaced by this many pixels, capped at 100.
  DWORD gap = QorGetIniDWORD("menu_display_entry:PixelsBetweenRows", 1);
  // A row is as high as the entry font plus a little air.
  DWORD font = QorGetIniDWORD("menu_display_entry:FontSize", 12);
  if (font == 0 || font > 200)
    font = 12;
  // Example: a font of 12 gives rows 16 pixels high; a font of 0 or above 200 falls back to 12.
  // The area grows by the host's extra width and height.
  m_pRoot->Setup(area.x, area.y, area.width + dw, area.height + dh, static_cast<int>(font) + 4,
                 static_cast<int>(gap > 100 ? 100 : gap));
}

void CQorMenuHandler::MenuHandlerLoadSettings(const char *text) {
  if (!m_pRoot)
    return;
  std::string builtIn;
  if (!text) {
    // With no text the built-in menu text is used; an empty one means nothing is loaded. text
    // points into builtIn, which lives until the call returns.
    builtIn = QorGetBuiltInMenuText();
    if (builtIn.empty())
      return;
    text = builtIn.c_str();
  }
  m_pRoot->LoadAndInitMenus(m_pHost->GetSelfProxy(), text);
}

void CQorMenuHandler::MenuHandlerLoadMenuComplete() {
  if (!m_pRoot)
    return;
  // The loader has reported; make sure its thread is done with the tree.
  m_pRoot->WaitForLoader();
  // Set before the fills below; the methods they call check IsMenuLoaded.
  m_bLoaded = true;
  FillHistory(true);
  FillHistory(false);
  FillAudioDevices();
  FillUSBDevices();
  FillPhoneBook();
  // What was just read back needs no save; calls made meanwhile do.
  m_bListsChanged = false;
  // Runs after the stored histories are filled, so calls seen during the load go on top of them
  // and, through NoteCallIdentity, mark the lists for saving.
  RecordEarlyCalls();
  MenuHandlerAddRingTones();
  m_pRoot->OnNotifyMenuLoadComplete();
  // Commands queued while loading are applied once the tree is complete.
  m_pRoot->ConsumeManipulationCommands();
  MenuHandlerSetLaunchOnWindowsStartItem();
}

void CQorMenuHandler::NotifyMenuHandlerReloadMenuIniSettings() {
  // Skipped before the load has completed.
  if (IsMenuLoaded())
    m_pRoot->ReloadApplicationIniSettings();
}

void CQorMenuHandler::MenuHandlerAddMenuCommand(const std::string &command) {
  if (!m_pRoot)
    return;
  // The command is queued and the queue is drained at once.
  m_pRoot->AddManipulationCommand(command);
  m_pRoot->ConsumeManipulationCommands();
}

// ---------------------------------------------------------------- input

void CQorMenuHandler::NotifyMenuHandlerMouseMove(int, int) {}

bool CQorMenuHandler::NotifyMenuHandlerMouseButtonDown(int x, int y) {
  // The && keeps m_pRoot untouched when input is not allowed.
  return InputAllowed() && m_pRoot->NotifyMouseButtonDown(x, y);
}

bool CQorMenuHandler::NotifyMenuHandlerMouseButtonUp(int x, int y) {
  if (!InputAllowed())
    return false;
  // Packs x into the low and y into the high 16 bits, as a mouse message's lParam; x = 10, y = 20
  // gives 0x0014000A. 0x0202 is the Windows left-button-up message.
  LPARAM lp = static_cast<LPARAM>((static_cast<uint32_t>(y & 0xFFFF) << 16) | static_cast<uint32_t>(x & 0xFFFF));
  return m_pRoot->OnWindowMessage(0x0202u, 0, lp);
}

bool CQorMenuHandler::NotifyMenuHandlerMouseDoubleClick(int x, int y) {
  return InputAllowed() && m_pRoot->NotifyMouseDoubleClick(x, y);
}

bool CQorMenuHandler::NotifyMenuHandlerMouseWheel(WPARAM wParam, int, int) {
  // The wheel delta is the high word of wParam read as a signed short: 0xFF880000 gives -120.
  return InputAllowed() && m_pRoot->NotifyMouseWheel(static_cast<short>((wParam >> 16) & 0xFFFF));
}

bool CQorMenuHandler::NotifyMenuHandlerVirtualKeyDown(UINT key, DWORD flags) {
  if (!InputAllowed())
    return false;
  // An open edit box sees the key first; a key it does not take goes to the root as a WM_KEYDOWN
  // message.
  if (m_pRoot->IsEditBoxOpen()) {
    if (m_pRoot->OnEditWindowVirtualKeyDown(key, flags))
      return true;
    return m_pRoot->OnWindowMessage(WM_KEYDOWN, key, 0);
  }
  return m_pRoot->NotifyVirtualKeyDown(key, flags);
}

// Key-up is never handled.
bool CQorMenuHandler::NotifyMenuHandlerVirtualKeyUp(UINT, DWORD) { return false; }

bool CQorMenuHandler::NotifyMenuHandlerChar(UINT ch) {
  return InputAllowed() && m_pRoot->OnWindowMessage(WM_CHAR, ch, 0);
}

void CQorMenuHandler::NotifyMenuHandlerWindowActivate(UINT, bool, HWND) {}

// Text rendering of the tree; empty before a tree exists.
std::string CQorMenuHandler::NotifyMenuHandlerPaint() { return m_pRoot ? m_pRoot->RenderText() : std::string(); }

// Gives the tick at which OnMenuHandlerTick should next run: now while the tree wants ticks,
// UINT64_MAX when nothing is pending, otherwise the due time of the delayed save.
uint64_t CQorMenuHandler::NextTickDue(uint64_t now) const {
  if (m_pRoot && m_pRoot->NeedsTick())
    return now;
  if (!m_bListsChanged)
    return UINT64_MAX;
  // Before the menus have loaded the save waits for them.
  return IsMenuLoaded() ? m_qwListsChangedAt + kListSaveDelayMs : now;
}

void CQorMenuHandler::OnMenuHandlerTick(uint64_t tick) {
  if (m_pRoot)
    m_pRoot->NotifyTick(tick);
  // Stored while running: a phone that is killed keeps its lists.
  if (m_bListsChanged && IsMenuLoaded() && Now() - m_qwListsChangedAt >= kListSaveDelayMs) {
    m_bListsChanged = false;
    MenuHandlerSaveSettings();
  }
}

void CQorMenuHandler::MarkListsChanged() {
  // Later changes keep the first time, so they cannot push the save further out.
  if (m_bListsChanged)
    return;
  m_bListsChanged = true;
  m_qwListsChangedAt = Now();
}

LRESULT CQorMenuHandler::NotifyMenuHandlerParentWindowMessage(UINT message, WPARAM wParam, LPARAM lParam,
                                                              bool &passOn) {
  if (!m_pRoot)
    return 0;
  // A message the tree takes returns 1 and clears passOn; otherwise passOn is left as the caller
  // set it.
  bool took = m_pRoot->OnWindowMessage(message, wParam, lParam);
  if (took)
    passOn = false;
  return took ? 1 : 0;
}

void CQorMenuHandler::NotifyMenuHandlerOnMenuHide() {
  if (m_pRoot)
    m_pRoot->SaveEditBox();
}

void CQorMenuHandler::NotifyMenuHandlerShowRootMenu() {
  if (m_pRoot)
    m_pRoot->ShowMainMenu();
}

// The tree belongs to the loader thread until the load has completed here.
void CQorMenuHandler::NotifyMenuHandlerShowAddressBook() {
  if (IsMenuLoaded())
    m_pRoot->ShowPhonebook();
}

void CQorMenuHandler::NotifyMenuHandlerShowDefaultProxy() {
  if (IsMenuLoaded())
    m_pRoot->ShowDefaultProxy();
}

bool CQorMenuHandler::IsMenuHandlerCallCommandAvailable() {
  // The call command needs the loaded tree, a pressed menu or address button and a callable item.
  return IsMenuLoaded() && m_pHost->IsMenuOrAddressButtonDown() && m_pRoot->CanCall();
}

bool CQorMenuHandler::OnMenuHandlerCheckCallButtonPressedHandled() {
  if (!IsMenuHandlerCallCommandAvailable())
    return false;
  // true tells the caller the call button press was handled here.
  m_pRoot->DoCall();
  return true;
}

void CQorMenuHandler::NotifyMenuHandlerUpdateDialButton() {
  if (m_pHost->IsMenuOrAddressButtonDown())
    m_pHost->SetDialButtonState();
}

// ---------------------------------------------------------------- fills

void CQorMenuHandler::NotifyRingTone(const _GUID &clip, const std::string &name) {
  // A tone is keyed by its clip GUID as text; a GUID already known, or any beyond kMaxRingTones,
  // is ignored. Tones are kept even before the load and added to the tree later.
  std::string key = CVsString(clip).SafeGetStr();
  if (m_knownRingTones.count(key) || m_knownRingTones.size() >= kMaxRingTones)
    return;
  std::string label = CleanName(name);
  m_knownRingTones[key] = label;
  m_pendingRingTones.emplace_back(key, label);
  MenuHandlerAddRingTones();
}

void CQorMenuHandler::MenuHandlerAddRingTones() {
  if (!IsMenuLoaded())
    return;
  CQorMenu2 *item = FindList("ringtones");
  if (!item)
    return;
  // Each tone becomes a "parentmatch" node whose match is its GUID text, placed alphabetically;
  // the pending list is cleared only after adoption, and before the load the early return keeps
  // it.
  for (const auto &p : m_pendingRingTones) {
    CQorMenu2 *n = NewNode(p.second, "parentmatch", "");
    n->m_sMatch = p.first;
    item->AdoptAlphabetical(n);
  }
  m_pendingRingTones.clear();
}

void CQorMenuHandler::MenuHandlerAddAudioDevice(const std::string &name, DWORD id, int type) {
  if (!IsMenuLoaded())
    return;
  // type picks the list: 0 speaker, 1 microphone, 2 ring; any other type is ignored.
  static const char *const kLists[] = {"speaker_audio_device", "microphone_audio_device", "ring_audio_device"};
  if (type < 0 || type > 2)
    return;
  CQorMenu2 *list = FindList(kLists[type]);
  if (!list)
    return;
  CQorMenu2 *n = NewNode(name, "parentmatch", "");
  // The match is the device id as decimal text.
  n->m_sMatch = std::to_string(id);
  list->AdoptTail(n);
}

void CQorMenuHandler::FillAudioDevices() {
  // The fixed entries come first, so they head each list; the ring list gets "(none)" before
  // "(default)".
  MenuHandlerAddAudioDevice("(default)", 4294967295u, 0);
  MenuHandlerAddAudioDevice("(default)", 4294967295u, 1);
  MenuHandlerAddAudioDevice("(none)", 4294967294u, 2);
  MenuHandlerAddAudioDevice("(default)", 4294967295u, 2);
  UINT outs = waveOutGetNumDevs();
  // Output devices go to both the speaker and ring lists. At most 64 are read, and a device whose
  // capabilities cannot be read is skipped, so the match text stays the device's index.
  for (UINT i = 0; i < outs && i < 64; ++i) {
    WAVEOUTCAPS caps;
    std::memset(&caps, 0, sizeof caps);
    if (waveOutGetDevCaps(i, &caps, sizeof caps) != 0)
      continue;
    // strnlen bounds the name by the array, even if it has no terminator.
    std::string name(caps.szPname, strnlen(caps.szPname, sizeof caps.szPname));
    MenuHandlerAddAudioDevice(CleanName(name), i, 0);
    MenuHandlerAddAudioDevice(CleanName(name), i, 2);
  }
  UINT ins = waveInGetNumDevs();
  // Input devices go to the microphone list only, also at most 64.
  for (UINT i = 0; i < ins && i < 64; ++i) {
    WAVEINCAPS caps;
    std::memset(&caps, 0, sizeof caps);
    if (waveInGetDevCaps(i, &caps, sizeof caps) != 0)
      continue;
    std::string name(caps.szPname, strnlen(caps.szPname, sizeof caps.szPname));
    MenuHandlerAddAudioDevice(CleanName(name), i, 1);
  }
}

void CQorMenuHandler::MenuHandlerAddUSBDevice(const std::string &label, const std::string &match) {
  if (!IsMenuLoaded())
    return;
  CQorMenu2 *list = FindList("usb_devices");
  if (!list)
    return;
  CQorMenu2 *n = NewNode(label, "parentmatch", "");
  n->m_sMatch = match;
  list->AdoptTail(n);
}

void CQorMenuHandler::FillUSBDevices() {
  // Without the list nothing is added. "(default)" matches the empty text, each device read from
  // the registry is its own label and match, and the last entry matches "none".
  if (!FindList("usb_devices"))
    return;
  MenuHandlerAddUSBDevice("(default)", "");
  CVsList<CVsString> names;
  VsRegQuerySubValues(HKEY_LOCAL_MACHINE, "SOFTWARE\\OndrelNetworksInc\\Fenwa\\USBPhones", REG_SZ, names);
  for (TVsStrick_VS_POS pos = names.GetHeadPosition(); pos;) {
    std::string n = names.GetNext(pos).SafeGetStr();
    MenuHandlerAddUSBDevice(n, n);
  }
  MenuHandlerAddUSBDevice(Setting("ui_messages:DoNotUseUSBDevice"), "none");
}

void CQorMenuHandler::MenuHandlerSetLaunchOnWindowsStartItem() {
  // The item's value shows "1" or "0" for the host's start-up state.
  if (CQorMenu2 *item = FindList("launchonwinstart"))
    item->NotifyEditTextUpdated(m_pHost->WeAreGettingLaunchedOnWindowsStartUp() ? "1" : "0");
}

// ---------------------------------------------------------------- history

std::string CQorMenuHandler::GetDisplayURL(const std::string &url, DWORD account) {
  std::string t = url;
  if (VsStartsWithNoCase(t, "sip:"))
    t = t.substr(4);
  size_t at = t.find('@');
  // The automatic account never shortens an address.
  if (at != std::string::npos && account != kQorAutoAccount) {
    if (const CQorProxyInfo *info = m_pHost->GetProxyInfo(account, false)) {
      std::string domain = info->GetDomain().SafeGetStr();
      if (!domain.empty() && strcasecmp(t.substr(at + 1).c_str(), domain.c_str()) == 0)
        t = t.substr(0, at);
    }
  }
  if (t.find('@') != std::string::npos)
    t = "sip:" + t;
  return t;
}

CQorMenu2 *CQorMenuHandler::FindLiveCall(const std::string &callId) {
  // Stored entries carry no identifier; an empty one names no call.
  if (callId.empty())
    return nullptr;
  // The call id is kept in the tag of an entry's caller_id_sip_url child; EndCallEntry clears it,
  // so only calls still running are found. Received calls are searched first.
  for (bool received : {true, false}) {
    CQorMenu2 *list = FindList(HistoryList(received));
    if (!list)
      continue;
    for (size_t i = 0; i < list->GetChildCount(); ++i) {
      CQorMenu2 *e = list->GetChildAtIndex(i);
      CQorMenu2 *u = Child(e, "caller_id_sip_url");
      if (u && strcasecmp(u->m_sTag.c_str(), callId.c_str()) == 0)
        return e;
    }
  }
  return nullptr;
}

void CQorMenuHandler::AddCallerIDInfo(bool received, DWORD account, const std::string &name,
                                      const std::string &url, const std::string &callId,
                                      const std::string &startTime, const std::string &duration, bool connected,
                                      bool atHead) {
  CQorMenu2 *list = FindList(HistoryList(received));
  if (!list)
    return;
  // Connected entries get "checked", which is what GetMenuHandlerCallHistoryEntry reads back as
  // connected.
  CQorMenu2 *e = NewNode("", connected ? "string,add,delete,command,displaynumbered,checked"
                                       : "string,add,delete,command,displaynumbered",
                         "call");
  e->m_sText = name;
  // A live call (empty startTime) gets the current tick as its tag, from which EndCallEntry works
  // out the duration; stored entries get an empty tag.
  e->m_sTag = startTime.empty() ? std::to_string(Now()) : std::string();
  CQorMenu2 *c = NewNode(Setting("ui_messages:MenuCallerIDNameLabel"), "string,filter,pushvalue", "caller_id_name");
  c->m_sText = name;
  e->AdoptTail(c);
  c = NewNode(Setting("ui_messages:MenuCallerIDSIPURLLabel"), "string", "caller_id_sip_url");
  c->m_sText = GetDisplayURL(url, account);
  c->m_sTag = callId;
  e->AdoptTail(c);
  c = NewNode(Setting("ui_messages:MenuCallerIDProxyIDLabel"), "dword,displayproxy", "proxy_id");
  c->m_dwValue = account;
  e->AdoptTail(c);
  c = NewNode(Setting("ui_messages:MenuCallerIDStartTimeLabel"), "string", "call_start_time");
  c->m_sText = startTime.empty() ? NowText() : startTime;
  e->AdoptTail(c);
  c = NewNode(Setting("ui_messages:MenuCallerIDDurationLabel"), "string", "call_duration");
  c->m_sText = duration;
  e->AdoptTail(c);
  if (atHead)
    list->AdoptHead(e);
  else
    list->AdoptTail(e);
  // Trimming runs after each add, from the tail, so the oldest entries go.
  TrimHistory(list);
}

void CQorMenuHandler::TrimHistory(CQorMenu2 *list) {
  while (list->GetChildCount() > kMaxHistoryEntries) {
    // The loop stops at a protected entry, so a list can stay above kMaxHistoryEntries until a
    // later add.
    CQorMenu2 *last = list->GetLastChild();
    // An entry the user is looking at or editing stays until the next call.
    if (last->IsAncestorOf(m_pRoot->GetShownMenu()) ||
        (m_pRoot->GetEditItem() && last->IsAncestorOf(m_pRoot->GetEditItem())))
      break;
    // Orphan detaches the node from its parent, and this code then deletes it.
    delete last->Orphan();
  }
}

// A live call's entry takes the newer identity; otherwise a new history entry.
void CQorMenuHandler::NoteCallIdentity(bool received, DWORD account, const std::string &name,
                                       const std::string &url, const std::string &callId) {
  if (!IsMenuLoaded()) {
    // Recorded once the menus are there (a large settings file takes seconds).
    for (const TEarlyCall &c : m_earlyCalls)
      if (!callId.empty() && strcasecmp(c.callId.c_str(), callId.c_str()) == 0)
        return;
    // Duplicate call ids are dropped; calls with empty ids are queued each time, up to
    // kMaxEarlyCalls. Start text and tick are taken now so the entry later shows the real times.
    if (m_earlyCalls.size() < kMaxEarlyCalls) {
      TEarlyCall c;
      c.received = received;
      c.account = account;
      c.name = name;
      c.url = url;
      c.callId = callId;
      c.startTime = NowText();
      c.placedAt = Now();
      m_earlyCalls.push_back(c);
    }
    return;
  }
  MarkListsChanged();
  // The address is cleaned with a limit of four times kQorMaxEntryText; a missing name falls back
  // to the shortened address.
  std::string u = QorTrimText(QorCleanText(url, 4 * kQorMaxEntryText));
  std::string n = CleanName(name);
  if (n.empty())
    n = CleanName(GetDisplayURL(u, account));
  // A running call that reports a new identity is updated in place, the account given as decimal
  // text.
  if (CQorMenu2 *e = FindLiveCall(callId)) {
    if (CQorMenu2 *c = Child(e, "proxy_id"))
      c->NotifyEditTextUpdated(std::to_string(account));
    if (CQorMenu2 *c = Child(e, "caller_id_name"))
      c->NotifyEditTextUpdated(n);
    if (CQorMenu2 *c = Child(e, "caller_id_sip_url"))
      c->NotifyEditTextUpdated(u);
    e->NotifyPaintIfShowing();
    return;
  }
  // A new call goes to the head, not connected, with an empty start text so that the time and tick
  // of now are used.
  AddCallerIDInfo(received, account, n, u, callId, "", "", false, true);
}

void CQorMenuHandler::NotifyMenuHandlerCallerID(DWORD account, const std::string &name, const std::string &url,
                                                const std::string &callId) {
  NoteCallIdentity(true, account, name, url, callId);
}

void CQorMenuHandler::NotifyHandlerCallPlaced(DWORD account, const std::string &name, const std::string &url,
                                              const std::string &callId) {
  NoteCallIdentity(false, account, name, url, callId);
}

void CQorMenuHandler::NotifyHandlerCallConnected(const std::string &callId) {
  if (!IsMenuLoaded()) {
    for (TEarlyCall &c : m_earlyCalls)
      if (!c.connectedAt && !callId.empty() && strcasecmp(c.callId.c_str(), callId.c_str()) == 0)
        c.connectedAt = Now() ? Now() : 1;
    return;
  }
  CQorMenu2 *e = FindLiveCall(callId);
  if (!e)
    return;
  MarkListsChanged();
  // Timing starts at the first connect; a call resumed after hold keeps it.
  // The checked flag is what is stored as connected.
  if (!(e->m_dwFlags & QOR_MENU_CHECKED)) {
    // The tag is reset to the connect tick, so the duration counts from the answer, not from
    // dialing.
    e->m_sTag = std::to_string(Now());
    e->m_dwFlags |= QOR_MENU_CHECKED;
  }
  e->m_byLeftIcon = 1;
  e->NotifyPaintIfShowing();
}

void CQorMenuHandler::NotifyHandlerCallHungUp(const std::string &callId) {
  if (!IsMenuLoaded()) {
    for (TEarlyCall &c : m_earlyCalls)
      if (!c.endedAt && !callId.empty() && strcasecmp(c.callId.c_str(), callId.c_str()) == 0)
        c.endedAt = Now() ? Now() : 1;
    return;
  }
  CQorMenu2 *e = FindLiveCall(callId);
  if (!e)
    return;
  MarkListsChanged();
  EndCallEntry(e, Now());
}

void CQorMenuHandler::EndCallEntry(CQorMenu2 *e, uint64_t now) {
  CQorMenu2 *u = Child(e, "caller_id_sip_url");
  if (!u)
    return;
  // Clearing the call id ends the entry's life as a live call.
  u->m_sTag.clear();
  unsigned long long start = 0;
  // The duration is written only when the tag holds a nonzero tick. Example: tag "10000" and now
  // 75000 give 65000 ms, "00:01:05"; a now before the start gives "00:00:00".
  if (CVsNumeric(e->m_sTag.c_str()).GetULONGLONG(start) && start != 0) {
    uint64_t elapsed = now > start ? now - start : 0;
    if (CQorMenu2 *d = Child(e, "call_duration"))
      d->m_sText = DurationText(elapsed);
  }
  e->NotifyPaintIfShowing();
}

void CQorMenuHandler::RecordEarlyCalls() {
  std::vector<TEarlyCall> calls;
  // The swap leaves m_earlyCalls empty, and the queued calls are recorded in order, each at the
  // head, so the last one ends on top.
  calls.swap(m_earlyCalls);
  for (const TEarlyCall &c : calls) {
    NoteCallIdentity(c.received, c.account, c.name, c.url, c.callId);
    CQorMenu2 *e = FindLiveCall(c.callId);
    // A call with an empty id cannot be found again, so it keeps the times of the moment it was
    // recorded.
    if (!e)
      continue;
    // The time the call began, not the time the menus came.
    if (CQorMenu2 *s = Child(e, "call_start_time"))
      s->m_sText = c.startTime;
    // Timing as if the entry had been there from the start.
    e->m_sTag = std::to_string(c.placedAt);
    if (c.connectedAt) {
      // As on the live path, a connected call is timed from its connect tick.
      e->m_sTag = std::to_string(c.connectedAt);
      e->m_dwFlags |= QOR_MENU_CHECKED;
      e->m_byLeftIcon = 1;
    }
    if (c.endedAt)
      EndCallEntry(e, c.endedAt);
  }
}

bool CQorMenuHandler::GetMenuHandlerCallHistoryEntry(bool received, size_t n, TQorCallHistoryEntry &out) {
  // n counts from 1 over all entries; 0, a position past the end, or an entry missing any field
  // gives false.
  if (!IsMenuLoaded() || n == 0)
    return false;
  CQorMenu2 *list = FindList(HistoryList(received));
  CQorMenu2 *e = list ? list->GetChildAtIndex(n - 1) : nullptr;
  if (!e)
    return false;
  CQorMenu2 *p = Child(e, "proxy_id"), *nm = Child(e, "caller_id_name"), *u = Child(e, "caller_id_sip_url"),
            *s = Child(e, "call_start_time"), *d = Child(e, "call_duration");
  if (!p || !nm || !u || !s || !d)
    return false;
  out.account = p->m_dwValue;
  out.name = nm->m_sText;
  out.url = u->m_sText;
  out.startTime = s->m_sText;
  out.duration = d->m_sText;
  out.connected = (e->m_dwFlags & QOR_MENU_CHECKED) != 0;
  return true;
}

void CQorMenuHandler::SetMenuHandlerCallHistoryEntry(bool received, const TQorCallHistoryEntry &entry) {
  if (!IsMenuLoaded())
    return;
  // Stored entries get an empty call id, so they are never live; start and duration text are
  // capped at 64 characters and appended at the tail, keeping the stored order.
  AddCallerIDInfo(received, entry.account, CleanName(entry.name), QorTrimText(QorCleanText(entry.url)), "",
                  QorCleanText(entry.startTime, 64), QorCleanText(entry.duration, 64), entry.connected, false);
}

size_t CQorMenuHandler::GetCallHistoryCount(bool received) {
  CQorMenu2 *list = IsMenuLoaded() ? FindList(HistoryList(received)) : nullptr;
  return list ? list->GetChildCount() : 0;
}

// ---------------------------------------------------------------- phone book

bool CQorMenuHandler::GetMenuHandlerAddressBookEntry(size_t n, TQorPhoneBookEntry &out, bool &notStored) {
  if (!IsMenuLoaded() || n == 0)
    return false;
  CQorMenu2 *book = FindList("phonebook");
  // n counts from 1 over real entries; position 0 is the template, so n indexes the list directly,
  // unlike the history's n - 1.
  CQorMenu2 *e = book ? book->GetChildAtIndex(n) : nullptr;
  if (!e)
    return false;
  notStored = (e->m_dwFlags & QOR_MENU_NOSTORE) != 0;
  CQorMenu2 *p = Child(e, "proxy_id"), *nm = Child(e, "phonebook_name"), *u = Child(e, "caller_id_sip_url"),
            *t = Child(e, "phonebook_type"), *s = Child(e, "phonebook_speed_dial");
  if (!p || !nm || !u || !t || !s)
    return false;
  out.account = p->m_dwValue;
  out.name = nm->m_sText;
  out.url = u->m_sText;
  out.type = t->m_dwValue;
  out.speedDial = s->m_sText;
  return true;
}

bool CQorMenuHandler::SetMenuHandlerAddressBookEntry(const TQorPhoneBookEntry &entry) {
  if (!IsMenuLoaded())
    return false;
  // The lists are marked changed even when no entry is added.
  MarkListsChanged();
  CQorMenu2 *tmpl = PhoneBookTemplate();
  // Without a template, or with the book full, nothing is added; FillPhoneBook and ParseCSV stop
  // at the first false.
  if (!tmpl || tmpl->GetParent()->GetChildCount() > kMaxPhoneBookEntries)
    return false;
  // An account that is not accepted becomes the automatic account, and its address is shortened
  // against that account.
  DWORD account = QorIsAcceptedAccount(entry.account) ? entry.account : kQorAutoAccount;
  std::string name = CleanName(entry.name);
  std::string url = GetDisplayURL(CleanName(entry.url), account);
  CQorMenu2 *copy = nullptr;
  // The copy is a sibling of the template and starts with the template's fields.
  tmpl->CloneAsSibling(tmpl, copy);
  if (!copy)
    return false;
  copy->m_sText = name;
  CQorMenu2 *c = Child(copy, "proxy_id");
  // Once the copy exists the result is true, even if a field below is missing from it.
  if (!c)
    return true;
  c->m_dwValue = account;
  if (!(c = Child(copy, "phonebook_name")))
    return true;
  c->m_sText = name;
  // The name field loses QOR_MENU_EDITSELECT, which it has as a template field.
  c->m_dwFlags &= ~QOR_MENU_EDITSELECT;
  if (!(c = Child(copy, "caller_id_sip_url")))
    return true;
  c->m_sText = url;
  if (!(c = Child(copy, "phonebook_type")))
    return true;
  c->NotifyEditTextUpdated(std::to_string(entry.type));
  if (!(c = Child(copy, "phonebook_speed_dial")))
    return true;
  c->m_sText = CleanName(entry.speedDial);
  copy->NotifyPaintIfShowing();
  return true;
}

size_t CQorMenuHandler::GetAddressBookCount() {
  CQorMenu2 *book = IsMenuLoaded() ? FindList("phonebook") : nullptr;
  // The template is not counted.
  return book && book->GetChildCount() > 0 ? book->GetChildCount() - 1 : 0;
}

// ---------------------------------------------------------------- settings

void CQorMenuHandler::FillHistory(bool received) {
  // Without the list nothing is read, so nothing is rewritten at the end either.
  if (!FindList(HistoryList(received)))
    return;
  const std::string s = std::string(HistorySection(received)) + ":";
  // Keys run "<section>:ProxyID1", "ProxyID2" and on, until one is absent or kMaxHistoryEntries is
  // reached.
  for (size_t n = 1; n <= kMaxHistoryEntries; ++n) {
    const std::string i = std::to_string(n);
    DWORD account = QorGetIniDWORD((s + "ProxyID" + i).c_str(), kListEnd);
    if (account == kListEnd)
      break;
    TQorCallHistoryEntry e;
    e.account = account;
    e.name = Setting(s + "CallerIDName" + i);
    e.url = Setting(s + "CallerIDSIPURL" + i);
    e.startTime = Setting(s + "CallStartTime" + i);
    e.duration = Setting(s + "CallDuration" + i);
    e.connected = QorGetIniDWORD((s + "Connected" + i).c_str(), 0) != 0;
    SetMenuHandlerCallHistoryEntry(received, e);
  }
}

void CQorMenuHandler::FillPhoneBook() {
  if (!PhoneBookTemplate())
    return;
  // Entries are read until a ProxyID key is absent or the book takes no more.
  for (size_t n = 1; n <= kMaxPhoneBookEntries; ++n) {
    const std::string i = std::to_string(n);
    DWORD account = QorGetIniDWORD(("address_book:ProxyID" + i).c_str(), kListEnd);
    if (account == kListEnd)
      break;
    TQorPhoneBookEntry e;
    e.account = account;
    e.name = Setting("address_book:CallerIDName" + i);
    e.url = Setting("address_book:CallerIDSIPURL" + i);
    e.type = QorGetIniDWORD(("address_book:Type" + i).c_str(), 0);
    e.speedDial = Setting("address_book:SpeedDial" + i);
    if (!SetMenuHandlerAddressBookEntry(e))
      break;
  }
}

namespace {
// An account written to the store is never the lists' end mark.
DWORD StoredAccount(DWORD a) { return QorIsAcceptedAccount(a) ? a : kQorAutoAccount; }

void WriteAccount(const std::string &key, DWORD account) {
  // The first write makes sure a per-user value is stored even when the
  // account equals the value of the settings files.
  QorSetIniDWORD(key.c_str(), 10000, false);
  QorSetIniDWORD(key.c_str(), StoredAccount(account), false);
}
}  // namespace

// Writes the entries as numbered keys from 1, leaving out any entry that lacks a field without
// leaving a gap in the numbers.
void CQorMenuHandler::SaveHistory(bool received) {
  CQorMenu2 *list = FindList(HistoryList(received));
  // A list that is not in the tree (hidden, or menu text without it) keeps
  // what is stored.
  if (!list)
    return;
  // The number written comes from a setting, 50 if absent, capped at kMaxHistoryEntries.
  DWORD limit = QorGetIniDWORD(received ? "menu_display:MaximumReceivedCalls" : "menu_display:MaximumDialedNumbers", 50);
  if (limit > kMaxHistoryEntries)
    limit = kMaxHistoryEntries;
  const std::string s = std::string(HistorySection(received)) + ":";
  size_t written = 0;
  for (size_t n = 1; n <= list->GetChildCount() && written < limit; ++n) {
    TQorCallHistoryEntry e;
    if (!GetMenuHandlerCallHistoryEntry(received, n, e))
      continue;
    const std::string i = std::to_string(++written);
    WriteAccount(s + "ProxyID" + i, e.account);
    QorSetIniString((s + "CallerIDName" + i).c_str(), e.name.c_str(), false);
    QorSetIniString((s + "CallerIDSIPURL" + i).c_str(), e.url.c_str(), false);
    QorSetIniString((s + "CallStartTime" + i).c_str(), e.startTime.c_str(), false);
    QorSetIniString((s + "CallDuration" + i).c_str(), e.duration.c_str(), false);
    QorSetIniDWORD((s + "Connected" + i).c_str(), e.connected ? 1 : 0, false);
  }
  // Deleting the ProxyID after the last one written ends the list for the reader: with 3 written,
  // ProxyID4 goes. Higher keys stay but are never reached.
  QorDeleteIni((s + "ProxyID" + std::to_string(written + 1)).c_str());
}

void CQorMenuHandler::SavePhoneBook() {
  CQorMenu2 *tmpl = PhoneBookTemplate();
  if (!tmpl)
    return;
  CQorMenu2 *book = tmpl->GetParent();
  size_t written = 0;
  // Position 0, the template, is skipped, and so are entries flagged not to be stored.
  for (size_t n = 1; n < book->GetChildCount(); ++n) {
    TQorPhoneBookEntry e;
    bool notStored = false;
    if (!GetMenuHandlerAddressBookEntry(n, e, notStored) || notStored)
      continue;
    const std::string i = std::to_string(++written);
    WriteAccount("address_book:ProxyID" + i, e.account);
    QorSetIniString(("address_book:CallerIDName" + i).c_str(), e.name.c_str(), false);
    QorSetIniString(("address_book:CallerIDSIPURL" + i).c_str(), e.url.c_str(), false);
    QorSetIniDWORD(("address_book:Type" + i).c_str(), e.type, false);
    QorSetIniString(("address_book:SpeedDial" + i).c_str(), e.speedDial.c_str(), false);
  }
  QorDeleteIni(("address_book:ProxyID" + std::to_string(written + 1)).c_str());
}

void CQorMenuHandler::MenuHandlerSaveSettings() {
  if (!IsMenuLoaded())
    return;
  // Does nothing unless the menus have loaded, so an unloaded tree never overwrites the stored
  // lists.
  SaveHistory(true);
  SaveHistory(false);
  SavePhoneBook();
}

// ---------------------------------------------------------------- calling

void CQorMenuHandler::OnMenuHandlerCall(DWORD account, const std::string &dialText) {
  if (!IsMenuLoaded())
    return;
  const uint32_t none = 0xFFFFFFFFu;
  uint32_t line = none;
  // The focus line is used only when it is idle: at dial tone with nothing typed.
  uint32_t focus = m_pHost->GetFocusLineID();
  // The focus line is not used while it is in a conference.
  if (focus != none && !m_pHost->IsFocusLineInConference()) {
    IQorMenuLineRecord *rec = m_pHost->GetLineByID(focus, true, false);
    if (rec && rec->IsAtDialTone() && rec->GetDialText().empty())
      line = focus;
  }
  // Otherwise any unused line; with none free nothing is dialed.
  if (line == none)
    line = m_pHost->GetUnusedLineID();
  if (line == none)
    return;
  IQorMenuLineRecord *rec = m_pHost->GetLineByID(line, false, true);
  if (!rec)
    return;
  rec->SetAccountID(account);
  rec->SetDialText(dialText);
  // The line gets the account and the text, then the dial button press is simulated.
  m_pHost->DialButtonPressed(true);
}

bool CQorMenuHandler::OnMenuHandlerCheckSpeedDial(std::string &dialText, DWORD &account) {
  // Only text that is a valid speed dial is looked up; the first entry whose own valid speed dial
  // equals it wins.
  if (!IsMenuLoaded() || !QorIsValidSpeedDial(dialText))
    return false;
  CQorMenu2 *book = FindList("phonebook");
  if (!book)
    return false;
  for (size_t i = 1; i < book->GetChildCount(); ++i) {
    CQorMenu2 *e = book->GetChildAtIndex(i);
    CQorMenu2 *sd = Child(e, "phonebook_speed_dial");
    if (!sd || !QorIsValidSpeedDial(sd->m_sText) || sd->m_sText != dialText)
      continue;
    CQorMenu2 *p = Child(e, "proxy_id"), *u = Child(e, "caller_id_sip_url");
    // A match missing the account or address ends the search with false.
    if (!p || !u)
      return false;
    account = p->m_dwValue;
    // On success the dial text is replaced by the entry's address and account by its account.
    dialText = u->m_sText;
    return true;
  }
  return false;
}

// ---------------------------------------------------------------- CSV

void CQorMenuHandler::LoadImportOptions() {
  // Read in CreateMenuHandlerMenu and used by every later CSV import.
  m_importOptions.prefix = CleanName(Setting("import_options:ImportPrefix"));
  m_importOptions.postfix = CleanName(Setting("import_options:ImportPostfix"));
  m_importOptions.nameOrder = QorGetIniDWORD("import_options:ImportOptionsNameOrder", 0);
}

void CQorMenuHandler::ExportCSV() {
  if (!IsMenuLoaded())
    return;
  std::string chosen;
  if (!m_pHost->ChooseSaveFileName(chosen))
    return;
  std::string path = QorExportFileName(chosen);
  if (path.empty())
    return;
  std::vector<TQorPhoneBookEntry> entries;
  CQorMenu2 *book = FindList("phonebook");
  // Only entries that are stored are exported, in book order.
  for (size_t n = 1; book && n < book->GetChildCount(); ++n) {
    TQorPhoneBookEntry e;
    bool notStored = false;
    if (GetMenuHandlerAddressBookEntry(n, e, notStored) && !notStored)
      entries.push_back(e);
  }
  struct stat st;
  // An existing file is replaced only when the user agrees.
  if (stat(path.c_str(), &st) == 0 && !m_pHost->ConfirmOverwrite(path))
    return;
  std::string error;
  if (!QorWriteExportFile(path, QorBuildPhoneBookCSV(entries), error))
    m_pHost->ShowErrorMessage("Could not export data.", "Export failure...");
}

void CQorMenuHandler::ChooseCSV(DWORD account) {
  if (!IsMenuLoaded())
    return;
  // The user sets the import options before choosing a file.
  if (!m_pHost->AskImportOptions())
    return;
  std::string path;
  if (!m_pHost->ChooseOpenFileName(path) || path.empty())
    return;
  struct stat st;
  // Only a regular file is read; its size is checked before loading, and the load itself is
  // limited to kQorMaxCSVBytes.
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    m_pHost->ShowErrorMessage("Could not import data.", "Import failure...");
    return;
  }
  if (static_cast<uint64_t>(st.st_size) > kQorMaxCSVBytes) {
    m_pHost->ShowErrorMessage("The file is too large to import (more than 10 MB).", "Import failure...");
    return;
  }
  unsigned char *buffer = nullptr;
  DWORD size = 0;
  if (!VsLoadFileToMemory(path.c_str(), buffer, &size, static_cast<DWORD>(kQorMaxCSVBytes)) || !buffer) {
    m_pHost->ShowErrorMessage("Could not import data.", "Import failure...");
    return;
  }
  TQorCSVImportResult r = ParseCSV(account, reinterpret_cast<const char *>(buffer), size);
  // The buffer is released with delete[] once parsed.
  delete[] buffer;
  // When rows were cut or the book filled up, the user sees that warning instead of the report.
  if (r.rowsCut || r.bookFull) {
    m_pHost->ShowErrorMessage("Only part of the file was imported: the phone book takes at most 10000 entries "
                              "and an import at most 10000 rows.",
                              "Import failure...");
    return;
  }
  m_pHost->ShowInfoMessage(QorImportReport(r), "Import...");
}

// What an import did, for the user: a file that gave nothing says so.
std::string QorImportReport(const TQorCSVImportResult &r) {
  // Example: 5 rows with 1 skipped and 3 added give "3 entries imported from 4 rows; 1 row
  // skipped."
  auto count = [](size_t n, const char *one, const char *many) { return std::to_string(n) + (n == 1 ? one : many); };
  if (r.added == 0)
    return "Nothing was imported: the file has no rows with a name and a number (" +
           count(r.skipped, " row", " rows") + " skipped).";
  return count(r.added, " entry", " entries") + " imported from " + count(r.rows - r.skipped, " row", " rows") +
         "; " + count(r.skipped, " row", " rows") + " skipped.";
}

TQorCSVImportResult CQorMenuHandler::ParseCSV(DWORD account, const char *text, size_t size) {
  std::vector<TQorPhoneBookEntry> entries;
  // The file is parsed even before the load; entries are added only after it.
  TQorCSVImportResult r = QorParsePhoneBookCSV(account, text, size, m_importOptions, entries);
  if (!IsMenuLoaded())
    return r;
  for (const TQorPhoneBookEntry &e : entries) {
    // r.added counts entries actually added; the first refusal sets bookFull and ends the import.
    if (!SetMenuHandlerAddressBookEntry(e)) {
      r.bookFull = true;
      break;
    }
    ++r.added;
  }
  return r;
}

// ---------------------------------------------------------------- sink

std::string CQorMenuHandler::MenuGetProxyDomainNameFromProxyID(DWORD id) {
  // The automatic account has a text of its own; otherwise the account's domain, or "Direct Dial
  // IP" for an account without a domain, then a generic name.
  if (id == kQorAutoAccount)
    return Setting("ui_messages:MenuProxyAutoProxy");
  if (const CQorProxyInfo *info = m_pHost->GetProxyInfo(id, true)) {
    std::string domain = info->GetDomain().SafeGetStr();
    if (domain.empty() && info->GetDirectDialIP())
      domain = "Direct Dial IP";
    if (!domain.empty())
      return domain;
  }
  return id == 0 ? std::string("Default Proxy") : "Proxy " + std::to_string(id);
}

std::string CQorMenuHandler::MenuGetPhoneTypeFromPhoneTypeID(DWORD id) {
  static const char *const kTypes[] = {"Work", "Home", "Mobile", "Main", "Fax", "Pager"};
  // Ids 0 to 5 have a name; any other id gives empty text.
  return id < 6 ? kTypes[id] : std::string();
}

namespace {
// The account of the page around an item: the first ancestor labelled "Proxy N".
DWORD PageAccount(CQorMenu2 *item) {
  for (CQorMenu2 *n = item; n; n = n->GetParent()) {
    const std::string &label = n->GetDisplayLabel();
    // The prefix test ignores case; "Proxy 3" gives 3, a label whose rest is not a number gives 0,
    // and an item with no such ancestor gives 0.
    if (label.size() >= 6 && strncasecmp(label.c_str(), "Proxy ", 6) == 0) {
      DWORD v = 0;
      if (!CVsNumeric(label.substr(6).c_str()).GetUnsignedLong(v))
        v = 0;
      return v;
    }
  }
  return 0;
}

// Account 0 uses the plain key, so "general:ProviderWebURL" serves account 0 and
// "general:ProviderWebURL2" account 2.
std::string AccountSuffix(DWORD account) { return account == 0 ? std::string() : std::to_string(account); }

// What may be handed to a browser: an http or https address that pulls no
// password into its text. Other macros stay, as the host expands them.
bool IsBrowserURL(const std::string &url) {
  return WebUrlIsPlainLink(url, "", false) && !WebUrlHasPasswordMacro(url.c_str());
}
}  // namespace

void CQorMenuHandler::ReturnToAccountPage(CQorMenu2 *item) {
  // Focuses the item's grandparent, the page around the page holding the item; nothing happens
  // unless both exist.
  CQorMenu2 *p = item ? item->GetParent() : nullptr;
  CQorMenu2 *pp = p ? p->GetParent() : nullptr;
  if (p && pp && m_pRoot)
    m_pRoot->FocusOnMenu(pp);
}

void CQorMenuHandler::ResetAccountPage(CQorMenu2 *item) {
  // Finds the enclosing "proxy" page and sets each of its editable fields to the value listed
  // here.
  CQorMenu2 *page = item ? item->SearchParentsForSpecialCommandOrFilter("proxy") : nullptr;
  if (!page || !m_pRoot)
    return;
  static const struct {
    const char *field, *value;
  } kFields[] = {
      {"proxy_enabled", "0"},
      {"proxy_display_name", ""},
      {"proxy_username", ""},
      {"proxy_authorization_username", ""},
      {"proxy_password", ""},
      {"proxy_domain", ""},
      {"proxy_server", ""},
      {"proxy_outbound_sip_proxy", ""},
      {"proxy_use_outbound_sip_proxy", "4294967295"},
      {"proxy_send_internal_IP", "4294967295"},
      {"proxy_should_register", "4294967295"},
      {"proxy_voicemailserver", ""},
      {"proxy_forwardto", ""},
      {"proxy_use_voicemail", "1"},
      {"proxy_direct_dial_ip", "0"},
  };
  for (const auto &f : kFields) {
    CQorMenu2 *c = page->SearchChildrenForSpecialCommandOrFilter(f.field);
    if (c && c->IsEditable())
      c->NotifyEditTextUpdated(f.value);
  }
  CQorMenu2 *prefixes = page->SearchChildrenForSpecialCommandOrFilter("proxy_dialprefixes");
  // The stored prefixes are deleted and the field shows whatever the settings give for that key
  // afterwards.
  if (prefixes && prefixes->IsEditable() && !prefixes->m_sSetting.empty()) {
    QorDeleteIni(prefixes->m_sSetting.c_str());
    prefixes->NotifyEditTextUpdated(Setting(prefixes->m_sSetting));
  }
  m_pRoot->FocusOnMenu(page);
  page->NotifyPaintIfShowing();
}

void CQorMenuHandler::MenuInvokeSpecialCommand(CQorMenu2 *item, const std::string &command) {
  // Commands are compared ignoring case; any command not listed is ignored.
  if (VsEqualNoCase(command, "reset")) {
    ResetAccountPage(item);
  } else if (VsEqualNoCase(command, "abortreset") || VsEqualNoCase(command, "updateproxysettingsno")) {
    ReturnToAccountPage(item);
  } else if (VsEqualNoCase(command, "launchonwinstartyes") || VsEqualNoCase(command, "launchonwinstartno")) {
    m_pHost->GetWindowsToLaunchUsOnStartUp(VsEqualNoCase(command, "launchonwinstartyes"));
    MenuHandlerSetLaunchOnWindowsStartItem();
  } else if (VsEqualNoCase(command, "providerweburl")) {
    std::string url = QorTrimText(Setting("general:ProviderWebURL" + AccountSuffix(PageAccount(item))));
    // The setting can be written by a server; only a plain web address is opened.
    if (IsBrowserURL(url))
      m_pHost->ShellExecuteThis(url);
  } else if (VsEqualNoCase(command, "updateproxysettingsyes")) {
    // While an account request is running, the command returns without leaving the page.
    if (m_pHost->IsAccountRequestUnderWay())
      return;
    DWORD account = PageAccount(item);
    std::string url = Setting("general:UpdateUserSettingsURL" + AccountSuffix(account));
    if (!url.empty()) {
      const std::string mark = "$proxyid$", value = std::to_string(account);
      // Every "$proxyid$" is replaced by the account number; the search resumes after the inserted
      // text. Example: "a=$proxyid$" for account 2 gives "a=2".
      for (size_t p = url.find(mark); p != std::string::npos; p = url.find(mark, p + value.size()))
        url.replace(p, mark.size(), value);
      m_pHost->StartAccountRequestFromURL(url);
    }
    ReturnToAccountPage(item);
  } else if (VsEqualNoCase(command, "import")) {
    // For import, the item's value is the account the new entries get.
    if (item)
      ChooseCSV(item->m_dwValue);
  } else if (VsEqualNoCase(command, "export")) {
    ExportCSV();
  } else if (VsEqualNoCase(command, "showdiagnostic")) {
    m_pHost->RequestDiagnosticsWindowToggle();
  }
}

bool CQorMenuHandler::MenuProcessSpecialInputFilter(std::string &text, const std::string &filter) {
  // Returns false to refuse the text and true to accept it, possibly rewritten. Names are cleaned;
  // an empty phone-book name is refused.
  if (VsEqualNoCase(filter, "phonebook_name") || VsEqualNoCase(filter, "caller_id_name")) {
    std::string t = CleanName(text);
    if (t.empty() && VsEqualNoCase(filter, "phonebook_name"))
      return false;
    text = t;
    return true;
  }
  bool hostOnly = VsEqualNoCase(filter, "host");
  if (hostOnly || VsEqualNoCase(filter, "hostport") || VsEqualNoCase(filter, "proxy_server") ||
      VsEqualNoCase(filter, "proxy_outbound_sip_proxy")) {
    // An empty host is accepted as typed; the third argument to QorValidateHost is false only for
    // the plain "host" filter.
    if (text.empty())
      return true;
    // An invalid host comes back empty: the menu then keeps the old value.
    CVsString t(text.c_str());
    QorValidateHost(t, CVsString(""), !hostOnly);
    if (t.IsEmpty())
      return false;
    text = t.SafeGetStr();
    return true;
  }
  if (VsEqualNoCase(filter, "proxy_voicemailserver") || VsEqualNoCase(filter, "proxy_forwardto")) {
    if (text.empty())
      return true;
    std::string t = QorTrimText(text);
    // The address gets "sip:" when it lacks it, then must parse as a SIP URL or the text is
    // refused.
    if (!VsStartsWithNoCase(t, "sip:"))
      t = "sip:" + t;
    CQorSIPURL url(CVsString(t.c_str()));
    if (url.IsEmpty())
      return false;
    text = t;
    return true;
  }
  // Any other filter accepts the text unchanged.
  return true;
}

void CQorMenuHandler::MenuNotifyReloadSettings() {
  // Calls from threads other than the UI thread are ignored.
  if (!OnUIThread())
    return;
  m_pHost->PaintMenuNow();
  m_pHost->NotifyReloadSettingsByType(IQorSIPUI::eReloadAll);
}

void CQorMenuHandler::MenuNotifyReloadSpecial(CQorMenu2 *page) {
  if (!page || !OnUIThread())
    return;
  const std::string &f = page->m_sCommandFilter;
  // The page's filter picks the kind of reload; other pages cause none.
  if (VsEqualNoCase(f, "proxy"))
    m_pHost->NotifyReloadSettingsByType(IQorSIPUI::eReloadAccounts);
  else if (VsEqualNoCase(f, "corvix") || VsEqualNoCase(f, "force_firewall_type"))
    m_pHost->NotifyReloadSettingsByType(IQorSIPUI::eReloadCorvix);
  else if (VsEqualNoCase(f, "pellam"))
    m_pHost->NotifyReloadSettingsByType(IQorSIPUI::eReloadPellam);
}

void CQorMenuHandler::MenuNotifyRepaint() {
  // The loader builds the tree on its own thread; windows are touched only here.
  if (!OnUIThread())
    return;
  NotifyMenuHandlerUpdateDialButton();
  m_pHost->RepaintMenuWindow();
}

void CQorMenuHandler::MenuCall(CQorMenu2 *item) {
  CQorMenu2 *p = Child(item, "proxy_id"), *u = Child(item, "caller_id_sip_url");
  // An item without an account, without an address or with an empty address does not dial.
  if (p && u && !u->m_sText.empty())
    OnMenuHandlerCall(p->m_dwValue, u->m_sText);
}

void CQorMenuHandler::MenuAdd(CQorMenu2 *item) {
  // Copies the account, name and address of a history entry into a new phone-book entry.
  CQorMenu2 *p = Child(item, "proxy_id"), *n = Child(item, "caller_id_name"), *u = Child(item, "caller_id_sip_url");
  if (!p || !n || !u)
    return;
  TQorPhoneBookEntry e;
  e.account = p->m_dwValue;
  e.name = n->m_sText;
  e.url = u->m_sText;
  SetMenuHandlerAddressBookEntry(e);
}

void CQorMenuHandler::MenuDeleted(CQorMenu2 *) { MarkListsChanged(); }

void CQorMenuHandler::MenuChanged(CQorMenu2 *item) {
  // An edit may be in a call list or the phone book; saving a list that did
  // not change writes nothing new.
  MarkListsChanged();
  if (!item || !VsEqualNoCase(item->m_sCommandFilter, "ringtones"))
    return;
  // Choosing a ring tone stores its display value and has the audio manager play the ring clip.
  QorSetIniString("pellam:RingToneFriendlyName", item->GetDisplayValue(false).c_str(), false);
  m_pHost->RequestAudioTest(IQorSIPProtocol::eAudioTestRingClip);
}

// ---------------------------------------------------------------- drawing

void CQorMenuHandler::NotifyMenuHandlerPaint(HDC dc, HDC dc2) {
  // Drawing goes to the tree only once it exists.
  if (m_pRoot)
    m_pRoot->NotifyPaint(dc, dc2);
}
