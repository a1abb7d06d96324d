/*
 * Checks a server-supplied JPEG's header by hand, then decodes it with libjpeg into a 32-bit
 * bitmap and a pixel array. The constructor clears the error text and runs DoWork.
 * load_JPEG_header walks the segments and records the frame's width and height. Only if it
 * succeeds does decode_JPEG_image have libjpeg read the header again, compare the two, pick a
 * scale and decode top-down BGRX rows. write_buf_to_BMP then flips those rows into m_pPixels and
 * creates the bitmap. Each failure passes through Fail, so an empty m_szError means success, and
 * the Adopt methods hand over ownership by nulling the members.
 */
#include "web/jpgconvert.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>

#include <jpeglib.h>

#include "portability/resource.h"

namespace {

const char kNoData[] = "No JPG image was specified.";
const char kNotJpeg[] = "Not a JPG file ?";
const char kInvalid[] = "Invalid JPG file.";
const char kVersion[] = "JFIF version not supported";
const char kThumbnail[] = " Cannot process JFIF thumbnailed files";
const char kNoScan[] = "Invalid JPG file. No SOS marker found.";
const char kNotBaseline[] = "Progressive JPEGs not supported";
const char kPrecision[] = "Only 8 bit precision supported";
const char kNotTrueColour[] = "Only truecolor JPGS supported";
const char kNotYCbCr[] = "Only YCbCr format supported";
const char kBadScan[] = "Invalid SOS marker";
const char kQuant16[] = "16 bit quantization table not supported";
const char kHorizontal[] = "Horizontal sampling factor for Y should be >= sampling factor for Cb,Cr";
const char kVertical[] = "Vertical sampling factor for Y should be >= sampling factor for Cb,Cr";
const char kCbFactors[] = "Cb sampling factors should be = 1";
const char kCrFactors[] = "Cr sampling factors should be = 1";
const char kNoMemory[] = "Not enough memory for storing the JPEG image";
const char kNoBitmap[] = "Can not allocate space for bitmap.";

// libjpeg's working memory for one picture of at most kMaxSide a side.
constexpr long kLibraryMemory = 96L * 1024 * 1024;

// Sampling factors of one component, stored at its id less one; an id repeated in the frame leaves
// a slot at 0, which one of the factor checks after the walk then rejects.
struct TComponent {
  unsigned h = 0, v = 0;
};

// libjpeg reports fatal errors through error_exit, which must not return.
struct TErrorManager {
  jpeg_error_mgr base;
  jmp_buf jump;
};

void ErrorExit(j_common_ptr cinfo) {
  // Jumps back to the setjmp in decode_JPEG_image; the cast holds because cinfo->err points at
  // errors.base, the first member.
  longjmp(reinterpret_cast<TErrorManager *>(cinfo->err)->jump, 1);
}

// Corrupt entropy data only spoils the picture; libjpeg's warnings stay quiet.
void EmitMessage(j_common_ptr cinfo, int level) {
  // Negative levels are warnings and are only counted; trace messages at level 0 and above are
  // dropped.
  if (level < 0)
    ++cinfo->err->num_warnings;
}

// Big-endian, as JPEG stores lengths and sizes: bytes 0x01 0x2C give 300.
uint32_t Read16(const unsigned char *p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }

bool IsStandalone(unsigned marker) {
  // Markers without a length field: 0x00 (a stuffed byte after 0xFF), TEM, RST0 to RST7, SOI and
  // EOI.
  return marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD9);
}

}  // namespace

// Cleared first so that a run ending with no Fail leaves an empty text, which is how success is
// read.
CJPGConvert::CJPGConvert(const unsigned char *data, uint32_t length) {
  m_szError[0] = 0;
  DoWork(data, length);
}

CJPGConvert::~CJPGConvert() {
  delete[] m_pPixels;
  if (m_hBitmap)
    DeleteObject(m_hBitmap);
}

HBITMAP CJPGConvert::AdoptBitmap() {
  HBITMAP bitmap = m_hBitmap;
  m_hBitmap = nullptr;
  return bitmap;
}

void CJPGConvert::AdoptRawImageData(unsigned char *&data, uint32_t &length) {
  data = m_pPixels;
  length = m_pPixels ? m_dwPixelsLength : 0;
  m_pPixels = nullptr;
  m_dwPixelsLength = 0;
}

bool CJPGConvert::Fail(const char *text) {
  snprintf(m_szError, sizeof m_szError, "%s", text);
  return false;
}

void CJPGConvert::DoWork(const unsigned char *data, uint32_t length) {
  // The header pass also sets m_dwWidth and m_dwHeight, which the decode compares against
  // libjpeg's own reading.
  if (load_JPEG_header(data, length))
    decode_JPEG_image(data, length);
}

// Walks the segments up to the start of scan and refuses every file that is
// not a baseline three-component YCbCr JFIF picture of a sane size. Every read
// is bounded by its segment and by the data.
bool CJPGConvert::load_JPEG_header(const unsigned char *data, uint32_t length) {
  if (!data || length == 0)
    return Fail(kNoData);
  if (length < 2 || data[0] != 0xFF || data[1] != 0xD8)
    return Fail(kNotJpeg);
  // Fixed offsets of the JFIF APP0 segment: marker at 2, length at 4, "JFIF" and its NUL at 6,
  // major version at 11, thumbnail width and height at 18 and 19; length 20 covers every one of
  // these reads.
  if (length < 20 || data[2] != 0xFF || data[3] != 0xE0 || memcmp(data + 6, "JFIF", 5) != 0)
    return Fail(kInvalid);
  if (data[11] != 1)
    return Fail(kVersion);
  if (data[18] != 0 || data[19] != 0)
    return Fail(kThumbnail);
  uint32_t app0 = Read16(data + 4);
  // At least 16 bytes reach the thumbnail fields; length is at least 20 here, so length - 4 cannot
  // wrap.
  if (app0 < 16 || app0 > length - 4)
    return Fail(kInvalid);

  bool frame = false, scan = false;
  TComponent components[3];
  // With the smallest APP0 (16) the walk starts at offset 20.
  uint32_t pos = 4 + app0;
  while (!scan) {
    if (pos >= length)
      return Fail(kNoScan);
    if (data[pos] != 0xFF) {
      ++pos;
      continue;
    }
    if (++pos >= length)
      return Fail(kNoScan);
    unsigned marker = data[pos];
    if (marker == 0xFF)  // fill byte: the next 0xFF may start the marker
      continue;
    ++pos;
    if (IsStandalone(marker))
      continue;
    if (length - pos < 2)
      return Fail(kNoScan);
    uint32_t segment = Read16(data + pos);
    // The length counts its own two bytes; a segment longer than what is left would read past the
    // data. pos may land exactly on length, which the check at the loop top turns into kNoScan.
    if (segment < 2 || segment > length - pos)
      return Fail(kInvalid);
    const unsigned char *p = data + pos + 2;
    const uint32_t n = segment - 2;
    switch (marker) {
      // SOF0: precision, height, width and component count, then id, sampling byte (h high nibble,
      // v low) and quantisation table for each component. A progressive SOF2 falls to default and
      // leaves frame false.
      case 0xC0: {
        if (n < 6)
          return Fail(kInvalid);
        if (p[0] != 8)
          return Fail(kPrecision);
        m_dwHeight = Read16(p + 1);
        m_dwWidth = Read16(p + 3);
        if (p[5] != 3)
          return Fail(kNotTrueColour);
        if (n < 6 + 9)
          return Fail(kInvalid);
        for (int i = 0; i < 3; ++i) {
          const unsigned char *c = p + 6 + 3 * i;
          if (c[0] < 1 || c[0] > 3)
            return Fail(kNotYCbCr);
          if (c[2] > 3)
            return Fail(kInvalid);
          components[c[0] - 1].h = c[1] >> 4;
          components[c[0] - 1].v = c[1] & 0x0F;
        }
        frame = true;
        break;
      }
      case 0xC4:
        // Each table is one class/id byte, 16 counts and then the symbols; counts summing to 12
        // make a 29-byte table.
        for (uint32_t at = 0; at < n;) {
          if (n - at < 17 || (p[at] & 0x0F) > 3 || (p[at] >> 4) > 1)
            return Fail(kInvalid);
          uint32_t symbols = 0;
          for (int k = 1; k <= 16; ++k)
            symbols += p[at + k];
          if (symbols > 256 || symbols > n - at - 17)
            return Fail(kInvalid);
          at += 17 + symbols;
        }
        break;
      case 0xDB:
        // An 8-bit table is one precision/id byte plus 64 entries, 65 bytes in all; a nonzero high
        // nibble means 16-bit entries.
        for (uint32_t at = 0; at < n;) {
          if ((p[at] >> 4) != 0)
            return Fail(kQuant16);
          if ((p[at] & 0x0F) > 3 || n - at < 65)
            return Fail(kInvalid);
          at += 65;
        }
        break;
      // Count, two bytes per component, then three spectral bytes: 10 bytes at least. Setting scan
      // ends the walk before the entropy data.
      case 0xDA: {
        if (n < 1)
          return Fail(kInvalid);
        if (p[0] != 3)
          return Fail(kBadScan);
        if (n < 1 + 6 + 3)
          return Fail(kInvalid);
        for (int i = 0; i < 3; ++i) {
          const unsigned char *c = p + 1 + 2 * i;
          if (c[0] < 1 || c[0] > 3)
            return Fail(kNotYCbCr);
          if ((c[1] >> 4) > 3 || (c[1] & 0x0F) > 3)
            return Fail(kInvalid);
        }
        scan = true;
        break;
      }
      default:  // restart interval, APPn, COM, other frame kinds: libjpeg reads them
        break;
    }
    pos += segment;
  }
  if (!frame)
    return Fail(kNotBaseline);

  const TComponent &y = components[0], &cb = components[1], &cr = components[2];
  if (y.h < cb.h || y.h < cr.h)
    return Fail(kHorizontal);
  if (y.v < cb.v || y.v < cr.v)
    return Fail(kVertical);
  if (cb.h != 1 || cb.v != 1)
    return Fail(kCbFactors);
  if (cr.h != 1 || cr.v != 1)
    return Fail(kCrFactors);
  // Luma factors of 1 or 2 each way allow 4:4:4, 4:2:2, 4:4:0 and 4:2:0.
  if (y.h < 1 || y.h > 2 || y.v < 1 || y.v > 2)
    return Fail(kInvalid);
  if (m_dwWidth == 0 || m_dwHeight == 0)
    return Fail(kInvalid);
  if (m_dwWidth > kMaxSide || m_dwHeight > kMaxSide)
    return Fail(kNoMemory);
  return true;
}

bool CJPGConvert::decode_JPEG_image(const unsigned char *data, uint32_t length) {
  jpeg_decompress_struct cinfo;
  TErrorManager errors;
  cinfo.err = jpeg_std_error(&errors.base);
  errors.base.error_exit = ErrorExit;
  errors.base.emit_message = EmitMessage;
  // Only locals that do not change after setjmp are used on the error path.
  unsigned char *volatile rows = nullptr;
  // Reached a second time, with a nonzero result, when ErrorExit jumps; rows is then null or the
  // buffer allocated further down.
  if (setjmp(errors.jump)) {
    delete[] rows;
    jpeg_destroy_decompress(&cinfo);
    return Fail(kInvalid);
  }
  jpeg_create_decompress(&cinfo);
  cinfo.mem->max_memory_to_use = kLibraryMemory;
  jpeg_mem_src(&cinfo, data, length);
  // libjpeg's own reading must agree with the hand-checked header, so the scaling works from
  // dimensions already bounded by kMaxSide.
  if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK || cinfo.progressive_mode ||
      cinfo.arith_code || cinfo.image_width != m_dwWidth || cinfo.image_height != m_dwHeight ||
      cinfo.num_components != 3 || cinfo.jpeg_color_space != JCS_YCbCr) {
    jpeg_destroy_decompress(&cinfo);
    return Fail(kInvalid);
  }
  // Float IDCT and chroma repeated over the luma samples it covers.
  cinfo.out_color_space = JCS_EXT_BGRX;
  cinfo.dct_method = JDCT_FLOAT;
  cinfo.do_fancy_upsampling = FALSE;
  cinfo.scale_num = 1;
  cinfo.scale_denom = 1;
  // The divisor doubles until the side, rounded up, fits in kMaxShownSide: width 3000 gives 1500,
  // 750, then 375 at 1/8. The height loop starts from the width's divisor, and 4096 / 8 is exactly
  // 512.
  while (cinfo.scale_denom < 8 && (m_dwWidth + cinfo.scale_denom - 1) / cinfo.scale_denom > kMaxShownSide)
    cinfo.scale_denom *= 2;
  while (cinfo.scale_denom < 8 && (m_dwHeight + cinfo.scale_denom - 1) / cinfo.scale_denom > kMaxShownSide)
    cinfo.scale_denom *= 2;
  jpeg_calc_output_dimensions(&cinfo);
  if (cinfo.output_width == 0 || cinfo.output_height == 0 || cinfo.output_width > kMaxShownSide ||
      cinfo.output_height > kMaxShownSide) {
    jpeg_destroy_decompress(&cinfo);
    return Fail(kNoMemory);
  }
  m_dwWidth = cinfo.output_width;
  m_dwHeight = cinfo.output_height;
  jpeg_start_decompress(&cinfo);

  // Four bytes per pixel (BGRX); at most 512 × 4 × 512 bytes, 1 MiB.
  const size_t stride = static_cast<size_t>(m_dwWidth) * 4;
  rows = new (std::nothrow) unsigned char[stride * m_dwHeight];
  if (!rows) {
    jpeg_destroy_decompress(&cinfo);
    return Fail(kNoMemory);
  }
  // One scanline per call, written into the row slot that matches its number.
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = rows + stride * cinfo.output_scanline;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  write_buf_to_BMP(rows);
  delete[] rows;
  // write_buf_to_BMP reports failure only through m_szError.
  return m_szError[0] == 0;
}

void CJPGConvert::write_buf_to_BMP(const unsigned char *rows) {
  delete[] m_pPixels;
  const size_t stride = static_cast<size_t>(m_dwWidth) * 4;
  const size_t total = stride * m_dwHeight;
  m_pPixels = new (std::nothrow) unsigned char[total];
  if (!m_pPixels) {
    Fail(kNoBitmap);
    return;
  }
  for (uint32_t y = 0; y < m_dwHeight; ++y) {
    // Bottom-up order: with height 3, output row 0 takes decoded row 2. The fourth byte is set to
    // 0.
    const unsigned char *from = rows + stride * (m_dwHeight - 1 - y);
    unsigned char *to = m_pPixels + stride * y;
    for (uint32_t x = 0; x < m_dwWidth; ++x) {
      to[4 * x] = from[4 * x];
      to[4 * x + 1] = from[4 * x + 1];
      to[4 * x + 2] = from[4 * x + 2];
      to[4 * x + 3] = 0;
    }
  }
  m_dwPixelsLength = static_cast<uint32_t>(total);
  m_hBitmap = CreateBitmap(static_cast<int>(m_dwWidth), static_cast<int>(m_dwHeight), 1, 32, m_pPixels);
  // The pixel copy is dropped as well, so a failure leaves neither bitmap nor pixel data.
  if (!m_hBitmap) {
    delete[] m_pPixels;
    m_pPixels = nullptr;
    m_dwPixelsLength = 0;
    Fail(kNoBitmap);
  }
}
