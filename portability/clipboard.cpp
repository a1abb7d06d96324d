// The text clipboard over GTK's CLIPBOARD selection. The selection is set and
// read on the GTK thread (which also serves other programs' requests for it);
// the caller waits for the answer, bounded, so a silent owner cannot hang it.

#include "portability/shell.h"
#include "portability/syscalls.h"
#include "portability/window.h"

#include <gtk/gtk.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

namespace {

// Only this format is served; any other format makes the set, get and availability calls fail at
// once.
constexpr UINT kTextFormat = 1;
// Bound on each wait for the GTK thread, so a clipboard owner that never answers costs a caller at
// most two seconds per call.
constexpr int kWaitMs = 2000;

// Guards g_open and g_fetched only; it is released before any wait, so a slow GTK answer does not
// hold up OpenClipboard or CloseClipboard on other threads.
std::mutex g_clipboardLock;
// Set between OpenClipboard and CloseClipboard; a second OpenClipboard while set fails, and
// SetClipboardData and GetClipboardData refuse while clear.
bool g_open = false;
// The last text GetClipboardData handed out; the clipboard owns it.
HANDLE g_fetched = nullptr;

// One answer from the GTK thread, shared by the waiting caller and the callback through
// shared_ptr, so an answer that arrives after the wait gave up still writes into live memory.
// hasText tells no text (null from GTK) apart from empty text.
struct TRequest {
  std::mutex lock;
  std::condition_variable done;
  bool finished = false, hasText = false;
  std::string text;
};

// Writes the answer under the request's lock; finished is what Wait's predicate checks, so an
// answer given before the caller starts waiting is not lost.
void Finish(const std::shared_ptr<TRequest> &r, const gchar *text) {
  std::lock_guard<std::mutex> hold(r->lock);
  r->hasText = text != nullptr;
  r->text = text ? text : "";
  r->finished = true;
  r->done.notify_all();
}

void OnText(GtkClipboard *, const gchar *text, gpointer data) {
  // Takes ownership of the heap shared_ptr made by the requester, so it is deleted after this
  // single answer.
  std::unique_ptr<std::shared_ptr<TRequest>> r(static_cast<std::shared_ptr<TRequest> *>(data));
  Finish(*r, text);
}

// Runs once as a GDK idle callback (returning FALSE removes it); the text arrives later through
// OnText, not here.
gboolean RequestOnGtkThread(gpointer data) {
  gtk_clipboard_request_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), OnText, data);
  return FALSE;
}

struct TSet {
  std::shared_ptr<TRequest> request;
  std::string text;
};

gboolean SetOnGtkThread(gpointer data) {
  // Owns and frees the TSet; Finish reports the text back so the waiter learns the selection was
  // taken.
  std::unique_ptr<TSet> set(static_cast<TSet *>(data));
  GtkClipboard *clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_text(clipboard, set->text.c_str(), gint(set->text.size()));
  Finish(set->request, set->text.c_str());
  return FALSE;
}

// True only if the GTK thread answered within kWaitMs; on a timeout every caller returns failure.
bool Wait(const std::shared_ptr<TRequest> &r) {
  std::unique_lock<std::mutex> hold(r->lock);
  return r->done.wait_for(hold, std::chrono::milliseconds(kWaitMs), [&] { return r->finished; });
}

}  // namespace

BOOL OpenClipboard(HWND) {
  std::lock_guard<std::mutex> hold(g_clipboardLock);
  if (g_open)
    return 0;
  g_open = true;
  return 1;
}

BOOL CloseClipboard() {
  std::lock_guard<std::mutex> hold(g_clipboardLock);
  if (!g_open)
    return 0;
  g_open = false;
  return 1;
}

// The next SetClipboardData replaces the selection anyway.
BOOL EmptyClipboard() {
  std::lock_guard<std::mutex> hold(g_clipboardLock);
  return g_open ? 1 : 0;
}

HANDLE SetClipboardData(UINT format, HANDLE data) {
  {
    std::lock_guard<std::mutex> hold(g_clipboardLock);
    if (!g_open || format != kTextFormat || !data || !WindowLayerHasGtk())
      return nullptr;
  }
  auto request = std::make_shared<TRequest>();
  // The text is copied into the TSet between GlobalLock and GlobalUnlock, so data must hold a
  // nul-terminated string.
  TSet *set = new TSet{request, static_cast<const char *>(GlobalLock(data))};
  GlobalUnlock(data);
  gdk_threads_add_idle(SetOnGtkThread, set);
  if (!Wait(request))
    return nullptr;
  // The clipboard owns the memory from here on.
  GlobalFree(data);
  return data;
}

HANDLE GetClipboardData(UINT format) {
  {
    std::lock_guard<std::mutex> hold(g_clipboardLock);
    if (!g_open || format != kTextFormat || !WindowLayerHasGtk())
      return nullptr;
  }
  // The copy handed out is kept in g_fetched and freed by the next successful fetch, so a caller
  // must not free it and must copy it before fetching again.
  auto request = std::make_shared<TRequest>();
  gdk_threads_add_idle(RequestOnGtkThread, new std::shared_ptr<TRequest>(request));
  if (!Wait(request))
    return nullptr;
  std::lock_guard<std::mutex> hold(request->lock);
  if (!request->hasText)
    return nullptr;
  HANDLE memory = GlobalAlloc(0x42, request->text.size() + 1);
  if (!memory)
    return nullptr;
  memcpy(GlobalLock(memory), request->text.c_str(), request->text.size() + 1);
  GlobalUnlock(memory);
  std::lock_guard<std::mutex> own(g_clipboardLock);
  if (g_fetched)
    GlobalFree(g_fetched);
  g_fetched = memory;
  return memory;
}

BOOL IsClipboardFormatAvailable(UINT format) {
  // Needs no OpenClipboard; it asks GTK for the text as GetClipboardData does and reports only
  // whether any came.
  if (format != kTextFormat || !WindowLayerHasGtk())
    return 0;
  auto request = std::make_shared<TRequest>();
  gdk_threads_add_idle(RequestOnGtkThread, new std::shared_ptr<TRequest>(request));
  if (!Wait(request))
    return 0;
  std::lock_guard<std::mutex> hold(request->lock);
  return request->hasText ? 1 : 0;
}
