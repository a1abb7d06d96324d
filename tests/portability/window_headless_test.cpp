// The window layer without GTK (no InitUnix, no display): windows still carry
// messages, and every window call given something that is not a window of
// the right kind acts as on a null handle, without reading through it.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "portability/dialog.h"
#include "portability/gladedlg.h"
#include "portability/menu.h"
#include "portability/window.h"

namespace {

std::vector<UINT> g_seen;
LRESULT Proc(HWND, UINT msg, WPARAM, LPARAM) {
  g_seen.push_back(msg);
  return msg == WM_USER ? 42 : 0;
}

HWND MakeBareWindow(HWND parent = nullptr) {
  static bool registered = false;
  if (!registered) {
    WNDCLASSEX wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = Proc;
    wc.lpszClassName = "HeadlessTestClass";
    registered = RegisterClassEx(&wc) != 0;
  }
  return CreateWindowEx(0, "HeadlessTestClass", "bare", 0xCF0000u, 10, 20, 300, 200, parent, nullptr, nullptr,
                        nullptr);
}

TEST(HeadlessWindows, CarryMessagesAndAnswerGeometry) {
  ASSERT_FALSE(WindowLayerHasGtk());
  g_seen.clear();
  HWND parent = MakeBareWindow();
  ASSERT_NE(parent, nullptr);
  EXPECT_EQ(g_seen, std::vector<UINT>{WM_CREATE});  // and nothing posted to paint
  MSG msg;
  EXPECT_EQ(PeekMessage(&msg, parent, 0, 0, PM_NOREMOVE), 0);
  EXPECT_EQ(SendMessage(parent, WM_USER, 0, 0), 42);
  EXPECT_EQ(MsgGetWindowThread(parent), GetCurrentThreadId());
  ASSERT_EQ(PostMessage(parent, WM_USER + 1, 0, 0), 1);
  ASSERT_EQ(GetMessage(&msg, nullptr, 0, 0), 1);
  EXPECT_EQ(msg.hwnd, parent);

  EXPECT_EQ(IsWindowVisible(parent), 0);
  EXPECT_EQ(IsIconic(parent), 0);
  RECT r{-1, -1, -1, -1};
  EXPECT_EQ(GetClientRect(parent, &r), 1);
  EXPECT_EQ(r.left, 0);
  EXPECT_EQ(r.top, 0);
  EXPECT_EQ(r.right, 300);
  EXPECT_EQ(r.bottom, 200);
  EXPECT_EQ(GetParent(parent), nullptr);

  HWND child = MakeBareWindow(parent);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(GetParent(child), parent);
  EXPECT_EQ(GetParent(GetParent(child)), nullptr);  // a walk up the chain ends
  EXPECT_EQ(DestroyWindow(child), 1);
  EXPECT_EQ(DestroyWindow(parent), 1);

  // Nothing that needs GTK pretends to have worked.
  EXPECT_EQ(DialogBoxParam(nullptr, MAKEINTRESOURCE(IDD_LOGIN_2), nullptr, Proc, 0), -1);
  EXPECT_EQ(MessageBox(nullptr, "text", "caption", MB_YESNO), 0);
  EXPECT_EQ(CreatePopupMenu(), nullptr);
  EXPECT_EQ(getDeviceSelection(IDC_AW_MICROPHONES), -1);
}

TEST(HeadlessWindows, HandlesOfTheWrongKindActAsNull) {
  // A one-byte block (what a pseudo-handle once was), another kind of handle,
  // and a pointer into the middle of a real window.
  std::unique_ptr<char[]> pseudo(new char[1]);
  HANDLE event = CreateEvent(nullptr, 1, 0, nullptr);
  HWND window = MakeBareWindow();
  ASSERT_NE(window, nullptr);
  std::vector<HANDLE> wrong = {pseudo.get(), event, static_cast<char *>(window) + 8, nullptr};
  for (HANDLE h : wrong) {
    SCOPED_TRACE(h);
    EXPECT_EQ(AsWindow(h), nullptr);
    EXPECT_EQ(AsWindowCtrl(h), nullptr);
    EXPECT_EQ(AsDlgItem(h), nullptr);
    EXPECT_EQ(IsWindowVisible(h), 0);
    EXPECT_EQ(IsIconic(h), 0);
    EXPECT_EQ(ShowWindow(h, SW_SHOW), 0);
    EXPECT_EQ(EnableWindow(h, 1), 0);
    EXPECT_EQ(SetWindowText(h, "x"), 0);
    char buf[8] = "keep";
    EXPECT_EQ(GetWindowText(h, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "keep");
    EXPECT_EQ(GetWindowTextLength(h), 0);
    EXPECT_EQ(SetWindowLong(h, GWL_USERDATA, 5), 0);
    EXPECT_EQ(GetWindowLong(h, GWL_USERDATA), 0);
    EXPECT_EQ(SetWindowLong(h, GWL_ID, 5), 0);
    EXPECT_EQ(SetFocus(h), nullptr);
    EXPECT_EQ(BringWindowToTop(h), 0);
    EXPECT_EQ(InvalidateRect(h, nullptr, 0), 0);
    RECT r{1, 2, 3, 4};
    EXPECT_EQ(GetClientRect(h, &r), 0);
    EXPECT_EQ(r.right, 0);
    EXPECT_EQ(GetParent(h), nullptr);
    EXPECT_EQ(GetDlgItem(h, 1), nullptr);
    EXPECT_EQ(SendDlgItemMessage(h, 1, EM_SETPASSWORDCHAR, 1, 0), 0);
    EXPECT_EQ(DestroyWindow(h), 1);
    EXPECT_EQ(DestroyMenu(h), 0);
    EXPECT_EQ(AppendMenu(h, 0, 1, "x"), 0);
    EXPECT_EQ(TrackPopupMenu(h, 0, 0, 0, 0, nullptr, nullptr), 0);
  }
  CloseHandle(event);
  DestroyWindow(window);
}

}  // namespace
