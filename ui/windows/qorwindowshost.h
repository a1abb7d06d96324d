// What the diagnostics and message windows need of the component that owns
// them. The phone window implements it; tests use a recording stand-in.
#pragma once

#include "portability/gdi.h"
#include "portability/msgqueue.h"
#include "ui/skin/qorskinelements.h"

#include <cstdint>
#include <vector>

class IQorWindowsHost {
 public:
  virtual bool IsShuttingDown() = 0;
  // The user closed the application: button events and mouse input stop.
  virtual bool IsClosing() = 0;
  // A dialog, message box or pop-up menu of the component is up.
  virtual bool IsModal() = 0;
  virtual void SetModal(bool modal) = 0;
  virtual bool IsHeadless() = 0;
  virtual HINSTANCE GetInstance() = 0;
  // The phone's own window first, then the others a newly shown window keeps
  // clear of (the menu window beside it); hidden ones count as absent.
  virtual std::vector<HWND> GetWindowsKeptClear() = 0;
  // The window procedure for a window kind (2 message, 4 diagnostics) and the
  // creation parameter it expects.
  virtual WNDPROC GetWindowProc(uint32_t kind) = 0;
  virtual void *GetCreationParameter() = 0;
  // Where the message window's buttons report their events; the component
  // hands the message window's own ids back to it.
  virtual IQorUIElementSink *GetElementSink() = 0;
  virtual HDC GetPaintStagingDC(HDC dc, int width, int height) = 0;
  virtual HDC GetMiscBitmapDC(HDC dc) = 0;
  virtual CQorHotSpotBitmapMask *MakeHotSpotBitmapMask(HINSTANCE instance, uint32_t id) = 0;
  // A link from a server message: opened only as a plain web address.
  virtual void OpenServerLink(const char *url) = 0;
  virtual void CheckForMessages() = 0;
  // A Yes/No question; the button id, or anything else when not answered.
  virtual int AskQuestion(HWND owner, const char *text, const char *title, UINT style) = 0;

 protected:
  ~IQorWindowsHost() = default;
};
