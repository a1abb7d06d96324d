// The diagnostics window: a plain, resizable top-level window with a
// read-only text control that mirrors the diagnostics log. It is created
// hidden and shown or hidden by a toggle; the log is kept either way.
//
// Additions are cheap: the log appends to a string, and the text control is
// brought up to date once per burst (a posted refresh), with only the new
// text appended unless the front was cut.
#pragma once

#include "portability/gdi.h"
#include "portability/msgqueue.h"
#include "ui/windows/qordiagnosticslog.h"
#include "ui/windows/qorwindowshost.h"

#include <cstdint>
#include <string>
#include <vector>

class CQorDiagnosticsWindow {
 public:
  static const char kClassName[];
  // Space between the phone's windows and this one when it is moved beside them.
  static constexpr int kGapToMainWindow = 8;
  // Posted to the window to bring the text control up to date.
  static constexpr UINT kRefreshMessage = 0x0400u + 0x31u;
  enum : uint32_t { kCommandUpdates = 40006, kCommandClear = 40007, kCommandHide = 40008 };

  explicit CQorDiagnosticsWindow(IQorWindowsHost *host);
  ~CQorDiagnosticsWindow();
  CQorDiagnosticsWindow(const CQorDiagnosticsWindow &) = delete;
  CQorDiagnosticsWindow &operator=(const CQorDiagnosticsWindow &) = delete;

  // At construction: limits, flags and the stored rectangle.
  void Init();
  // Font, the log's header and the allowed flag.
  void LoadStaticSettings();
  // The two limits and the secrets the log masks; again on every reload.
  void LoadSettings(const std::vector<std::string> &secrets);
  void CreateWindowAndEdit();
  void DestroyWindowAndEdit();

  void Add(const char *text);
  void Toggle();
  void ClearLog();
  void UpdateMenuBar();
  void SetAndSaveIniRect();
  LRESULT OnMessage(const MSG &msg, bool &passOn);

  HWND Window() const { return m_hWindow; }
  HWND Edit() const { return m_hEdit; }
  bool IsVisible() const { return m_bVisible; }
  bool IsAllowed() const { return m_bAllowed; }
  bool UpdatesOn() const { return m_bUpdates; }
  const CQorDiagnosticsLog &Log() const { return m_log; }
  const CQorRectangle &Rect() const { return m_rect; }

 private:
  // Brings the text control up to date with the log and scrolls to its end.
  void Refresh(bool whole);
  void RequestRefresh();
  // Moves the hidden window beside the phone window (and the menu window next
  // to it) when it would cover one of them.
  void KeepClearOfMainWindow();

  IQorWindowsHost *m_pHost;
  HWND m_hWindow = nullptr, m_hEdit = nullptr;
  HFONT m_hFont = nullptr;
  CQorRectangle m_rect;
  bool m_bAllowed = true, m_bVisible = false, m_bUpdates = true;
  bool m_bClassRegistered = false;
  CQorDiagnosticsLog m_log;
  // What the text control holds: the log up to this length, as of this cut.
  size_t m_nShownLength = 0;
  uint64_t m_nShownCuts = 0;
  bool m_bRefreshPending = false;
};
