// Turns the security image (a baseline JFIF JPEG of three YCbCr components)
// into a 32-bit bitmap and its pixel data. The bytes come from a server, so
// the header is checked here before libjpeg decodes anything, and the size of
// the picture is capped.
#pragma once

#include <cstddef>
#include <cstdint>

#include "portability/gdi.h"

class CJPGConvert {
 public:
  // Larger pictures are refused: a security image is small, and the decode
  // buffers grow with width x height.
  static constexpr uint32_t kMaxSide = 4096;
  // What the dialog shows at most: a larger picture is scaled down while it
  // is decoded (by 1/2, 1/4 or 1/8), so the buffers stay this small.
  static constexpr uint32_t kMaxShownSide = 512;
  static constexpr size_t kErrorSize = 90;

  // Decodes completely; on failure GetErrorText() says why and there is no
  // bitmap and no pixel data.
  CJPGConvert(const unsigned char *data, uint32_t length);
  ~CJPGConvert();
  CJPGConvert(const CJPGConvert &) = delete;
  CJPGConvert &operator=(const CJPGConvert &) = delete;

  // Hands over the bitmap (or null) and forgets it.
  HBITMAP AdoptBitmap();
  // Hands over the pixel data (delete[]) and its length, or null and 0:
  // rows bottom-up, four bytes per pixel: blue, green, red, 0.
  void AdoptRawImageData(unsigned char *&data, uint32_t &length);

  // Empty after success. Width and height are those of the decoded picture.
  const char *GetErrorText() const { return m_szError; }
  uint32_t GetWidth() const { return m_dwWidth; }
  uint32_t GetHeight() const { return m_dwHeight; }

 private:
  void DoWork(const unsigned char *data, uint32_t length);
  bool load_JPEG_header(const unsigned char *data, uint32_t length);
  bool decode_JPEG_image(const unsigned char *data, uint32_t length);
  void write_buf_to_BMP(const unsigned char *rows);
  bool Fail(const char *text);

  char m_szError[kErrorSize + 1];
  uint32_t m_dwWidth = 0;
  uint32_t m_dwHeight = 0;
  unsigned char *m_pPixels = nullptr;
  uint32_t m_dwPixelsLength = 0;
  HBITMAP m_hBitmap = nullptr;
};
