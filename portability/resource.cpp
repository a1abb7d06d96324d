// The built-in resource table and the bitmap, icon and module calls.

#include "portability/resource.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdk.h>

#include <cstdio>

#include "portability/resources/images.inc"

// Images first, then the rows whose content is handed in by its owner.
TResourceRow g_tResourceMap[] = {
    BUILTIN_IMAGE_ROWS
    {100, nullptr, 0, RC_KIND_RAW},
    {130, nullptr, 0, RC_KIND_RAW},
    {391, nullptr, 0, RC_KIND_RAW},
    {393, nullptr, 0, RC_KIND_RAW},
    {394, nullptr, 0, RC_KIND_RAW},
    {226, cursor_226, sizeof cursor_226, RC_KIND_CURSOR},
    {40000, nullptr, 0, RC_KIND_GLADE},
    {40001, nullptr, 0, RC_KIND_GLADE},
    {40002, nullptr, 0, RC_KIND_GLADE},
    {0, nullptr, 0, 0},
};

namespace {

// Walks the table up to its id-0 end row; id 0 itself is answered null at once, since it could
// only match that end row.
TResourceRow *FindRow(WORD id) {
  if (id == 0)
    return nullptr;
  for (TResourceRow *row = g_tResourceMap; row->id != 0; ++row)
    if (row->id == id)
      return row;
  return nullptr;
}

// Takes the low 16 bits of the pointer value, where MAKEINTRESOURCE packs the id:
// MAKEINTRESOURCE(226) gives 226.
WORD IdOf(LPCSTR name) { return WORD(reinterpret_cast<ULONG_PTR>(name) & 0xFFFFu); }

}  // namespace

// Only the pointer and size are stored, not the bytes, so the caller keeps the content alive.
// Bitmap and icon rows are refused; cursor rows can be replaced.
bool SetRawResource(WORD id, const void *data, DWORD size) {
  TResourceRow *row = FindRow(id);
  if (!row || row->kind == RC_KIND_BITMAP || row->kind == RC_KIND_ICON)
    return false;
  row->data = data;
  row->size = size;
  return true;
}

GdkPixbuf *PixbufFromResource(const TResourceRow *row) {
  if (!row || !row->data || (row->kind != RC_KIND_BITMAP && row->kind != RC_KIND_ICON))
    return nullptr;
  return gdk_pixbuf_new_from_xpm_data(static_cast<const char **>(const_cast<void *>(row->data)));
}

// The row itself serves as resource and global handle, and LockResource hands out its content.
HRSRC FindResource(HMODULE, LPCSTR name, LPCSTR) { return FindRow(IdOf(name)); }
HGLOBAL LoadResource(HMODULE, HRSRC row) { return row; }
LPVOID LockResource(HGLOBAL row) {
  return row ? const_cast<void *>(static_cast<TResourceRow *>(row)->data) : nullptr;
}
DWORD SizeofResource(HMODULE, HRSRC row) { return row ? row->size : 0; }

// The pixbuf is made under the GDK lock that PixbufFromResource requires.
HBITMAP LoadBitmap(HINSTANCE, LPCSTR name) {
  TResourceRow *row = FindRow(IdOf(name));
  if (!row || (row->kind != RC_KIND_BITMAP && row->kind != RC_KIND_ICON))
    return nullptr;
  gdk_threads_enter();
  GdkPixbuf *pb = PixbufFromResource(row);
  // Images without alpha get a new pixbuf with an opaque alpha channel (FALSE: no colour becomes
  // transparent), and the first one is released.
  if (pb && !gdk_pixbuf_get_has_alpha(pb)) {
    GdkPixbuf *withAlpha = gdk_pixbuf_add_alpha(pb, FALSE, 0, 0, 0);
    g_object_unref(pb);
    pb = withAlpha;
  }
  CBitmap *bmp = nullptr;
  if (pb) {
    bmp = new CBitmap();
    bmp->Adopt(pb);
  }
  gdk_threads_leave();
  return bmp;
}

// Planes, bit count and bits are ignored; the result starts as a new pixbuf from NewPixbuf.
HBITMAP CreateBitmap(int width, int height, UINT, UINT, const void *) {
  gdk_threads_enter();
  GdkPixbuf *pb = NewPixbuf(width, height);
  CBitmap *bmp = nullptr;
  if (pb) {
    bmp = new CBitmap();
    bmp->Adopt(pb);
  }
  gdk_threads_leave();
  return bmp;
}

HBITMAP CreateCompatibleBitmap(HDC, int width, int height) {
  // A zero side makes both sides 1: 0 by 50 becomes 1 by 1.
  if (width == 0 || height == 0)
    width = height = 1;
  return CreateBitmap(width, height, 1, 32, nullptr);
}

HICON LoadIcon(HINSTANCE, LPCSTR name) {
  TResourceRow *row = FindRow(IdOf(name));
  // Any row with content passes here, but non-image kinds such as cursor 226 yield no pixbuf and
  // reach the error below.
  if (!row || !row->data)
    return nullptr;
  gdk_threads_enter();
  GdkPixbuf *pb = PixbufFromResource(row);
  gdk_threads_leave();
  if (!pb) {
    printf("ERROR: LoadIcon() - failed to load pixbuf\n");
    return nullptr;
  }
  // The icon owns the pixbuf; the lock is already released.
  CIcon *icon = new CIcon();
  icon->m_pPixbuf = pb;
  icon->m_nWidth = gdk_pixbuf_get_width(pb);
  icon->m_nHeight = gdk_pixbuf_get_height(pb);
  return icon;
}

BOOL DestroyIcon(HICON icon) {
  if (CIcon *ic = AsIcon(icon))
    delete ic;
  // Reports success even when AsIcon finds no icon.
  return 1;
}

// These calls report that nothing exists: null handles, zero lengths, FALSE.
HCURSOR LoadCursor(HINSTANCE, LPCSTR) { return nullptr; }
int LoadString(HINSTANCE, UINT, LPSTR, int) { return 0; }
HMODULE GetModuleHandle(LPCSTR) { return nullptr; }
HMODULE LoadLibrary(LPCSTR) { return nullptr; }
BOOL FreeLibrary(HMODULE) { return 0; }
void *GetProcAddress(HMODULE, LPCSTR) { return nullptr; }
DWORD GetModuleFileName(HMODULE, LPSTR, DWORD) { return 0; }
