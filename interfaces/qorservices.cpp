// Module-wide helpers.
#include "interfaces/qorservices.h"

#include "interfaces/qorprogram.h"

#include "portability/resource.h"
#include "portability/text.h"

#include <atomic>
#include <cstring>
#include <new>
#include <vector>

namespace {
std::atomic<bool> g_headless{false};
std::atomic<IQorProgram *> g_program{nullptr};
}  // namespace

IQorProgram *QorGetProgram() { return g_program.load(); }
void QorSetProgram(IQorProgram *program) { g_program.store(program); }

CVsConnectionServer *QorGetConnectionServer() {
  // Lives until the process ends: sockets may still be closing on other
  // threads while static objects would be destroyed.
  static CVsConnectionServer *server = new CVsConnectionServer(5003);
  return server;
}

bool QorIsRunningHeadless() { return g_headless.load(); }
void QorSwitchToHeadless() { g_headless.store(true); }
void QorSwitchToVisible() { g_headless.store(false); }

unsigned char *QorDup(const unsigned char *source, uint32_t n) {
  if (!source || n == 0)
    return nullptr;
  unsigned char *copy = new (std::nothrow) unsigned char[n];
  if (copy)
    memcpy(copy, source, n);
  return copy;
}

short *QorDup(const short *source, uint32_t n) {
  if (!source || n == 0)
    return nullptr;
  short *copy = new (std::nothrow) short[n];
  if (copy)
    memcpy(copy, source, size_t(n) * sizeof(short));
  return copy;
}

unsigned char *QorLoadByteArrayResource(WORD id, DWORD *length) {
  if (length)
    *length = 0;
  HRSRC row = FindResource(nullptr, MAKEINTRESOURCE(id), "INI");
  if (!row)
    return nullptr;
  const void *data = LockResource(LoadResource(nullptr, row));
  DWORD size = SizeofResource(nullptr, row);
  if (!data || size == 0)
    return nullptr;
  unsigned char *copy = new (std::nothrow) unsigned char[size_t(size) + 1]();
  if (!copy)
    return nullptr;
  memcpy(copy, data, size);
  if (length)
    *length = size;
  return copy;
}

bool QorDrawTransparentBitmap2(HDC dc, HDC, HBITMAP bitmap, HBITMAP, int x, int y, COLORREF key) {
  // The layer's drawing puts the destination into the key pixels of the
  // bitmap itself; a copy keeps the caller's bitmap as it was.
  BITMAP bm{};
  if (!GetObject(bitmap, sizeof bm, &bm) || bm.bmWidth <= 0 || bm.bmHeight <= 0)
    return true;
  HDC from = CreateCompatibleDC(dc), to = CreateCompatibleDC(dc);
  HBITMAP copy = CreateCompatibleBitmap(dc, bm.bmWidth, bm.bmHeight);
  HGDIOBJ oldFrom = SelectObject(from, bitmap), oldTo = SelectObject(to, copy);
  const bool copied = BitBlt(to, 0, 0, bm.bmWidth, bm.bmHeight, from, 0, 0, SRCCOPY) != 0;
  SelectObject(from, oldFrom);
  SelectObject(to, oldTo);
  DeleteDC(from);
  DeleteDC(to);
  UnixDrawTransparentBitmap(dc, copied ? copy : bitmap, 0, x, y, key);
  DeleteObject(copy);
  return true;
}

namespace {

// A bitmap of the bitmap's size, white where the bitmap has the key colour
// and black elsewhere; null when the bits cannot be read.
HBITMAP KeyMask(HBITMAP bitmap, LONG width, LONG height, COLORREF key) {
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = 40;
  bi.bmiHeader.biWidth = width;
  bi.bmiHeader.biHeight = -height;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 24;
  bi.bmiHeader.biCompression = 0;
  if (!GetDIBits(nullptr, bitmap, 0, UINT(height), nullptr, &bi, DIB_RGB_COLORS) || !bi.bmiHeader.biSizeImage)
    return nullptr;
  std::vector<BYTE> bits(bi.bmiHeader.biSizeImage);
  if (GetDIBits(nullptr, bitmap, 0, UINT(height), bits.data(), &bi, DIB_RGB_COLORS) <= 0)
    return nullptr;
  // Rows of blue, green, red, padded to 4 bytes.
  const size_t stride = bits.size() / size_t(height);
  for (LONG row = 0; row < height; ++row)
    for (LONG col = 0; col < width; ++col) {
      BYTE *p = &bits[size_t(row) * stride + 3 * size_t(col)];
      const bool isKey = p[2] == GetRValue(key) && p[1] == GetGValue(key) && p[0] == GetBValue(key);
      p[0] = p[1] = p[2] = isKey ? 255 : 0;
    }
  HBITMAP mask = CreateCompatibleBitmap(nullptr, width, height);
  if (mask && SetDIBits(nullptr, mask, 0, UINT(height), bits.data(), &bi, DIB_RGB_COLORS) != height) {
    DeleteObject(mask);
    mask = nullptr;
  }
  return mask;
}

}  // namespace

bool QorDrawTransparentBitmap(HDC dc, HBITMAP bitmap, int x, int y, COLORREF key) {
  BITMAP bm{};
  if (!dc || !GetObject(bitmap, sizeof bm, &bm) || bm.bmWidth <= 0 || bm.bmHeight <= 0)
    return false;
  const int w = bm.bmWidth, h = bm.bmHeight;
  HBITMAP mask = KeyMask(bitmap, w, h, key);
  HBITMAP inverse = CreateCompatibleBitmap(dc, w, h);
  HBITMAP source = CreateCompatibleBitmap(dc, w, h);
  HBITMAP work = CreateCompatibleBitmap(dc, w, h);
  HDC dcSource = CreateCompatibleDC(dc), dcMask = CreateCompatibleDC(dc), dcInverse = CreateCompatibleDC(dc);
  HDC dcCopy = CreateCompatibleDC(dc), dcWork = CreateCompatibleDC(dc);
  HGDIOBJ old[5] = {SelectObject(dcSource, bitmap), SelectObject(dcMask, mask), SelectObject(dcInverse, inverse),
                    SelectObject(dcCopy, source), SelectObject(dcWork, work)};
  // Each step runs only while every copy before it succeeded.
  bool ok = mask && inverse && source && work;
  auto step = [&](HDC to, int tx, int ty, HDC from, int fx, int fy, DWORD op) {
    ok = ok && BitBlt(to, tx, ty, w, h, from, fx, fy, op) != 0;
  };
  step(dcInverse, 0, 0, dcMask, 0, 0, NOTSRCCOPY);  // the bitmap's own pixels
  step(dcCopy, 0, 0, dcSource, 0, 0, SRCCOPY);      // the bitmap stays untouched
  step(dcWork, 0, 0, dc, x, y, SRCCOPY);            // what lies under it now
  step(dcWork, 0, 0, dcMask, 0, 0, SRCAND);         // keep it only at the key
  step(dcCopy, 0, 0, dcInverse, 0, 0, SRCAND);      // the bitmap only off the key
  step(dcWork, 0, 0, dcCopy, 0, 0, SRCPAINT);
  step(dc, x, y, dcWork, 0, 0, SRCCOPY);
  HDC dcs[5] = {dcSource, dcMask, dcInverse, dcCopy, dcWork};
  for (int i = 0; i < 5; ++i) {
    SelectObject(dcs[i], old[i]);
    DeleteDC(dcs[i]);
  }
  for (HBITMAP b : {mask, inverse, source, work})
    if (b)
      DeleteObject(b);
  return ok;
}
