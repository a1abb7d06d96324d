// The security-image decoder against cjpeg/djpeg (libjpeg-turbo-progs), and
// hostile files that must be refused without a fault or a huge allocation.
#include "web/jpgconvert.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "portability/run_program.h"

namespace {

using Bytes = std::vector<unsigned char>;

class JpegFiles : public ::testing::Test {
 protected:
  // Skipped when the reference tools are absent; otherwise each case gets its own temporary
  // directory, which TearDown removes.
  void SetUp() override {
    if (access("/usr/bin/cjpeg", X_OK) != 0 || access("/usr/bin/djpeg", X_OK) != 0)
      GTEST_SKIP() << "cjpeg/djpeg (Debian libjpeg-turbo-progs) are not installed";
    char dir[] = "/tmp/fenwa-jpeg-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    m_dir = dir;
  }
  void TearDown() override {
    if (!m_dir.empty())
      RunProgram({"rm", "-rf", m_dir});
  }

  // A colourful test picture with edges and gradients, as binary PPM.
  std::string Picture(int w, int h) {
    std::string path = m_dir + "/in" + std::to_string(w) + "x" + std::to_string(h) + ".ppm";
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << w << " " << h << "\n255\n";
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        // Red ramps from 0 to 255 across, blue from 0 to 255 down, and green alternates 220 and 30
        // in 4x4 squares; for w = 100, x = 99 gives 99*255/99 = 255. The w > 1 guard keeps a
        // one-pixel picture from dividing by zero.
        out.put(static_cast<char>((x * 255) / (w > 1 ? w - 1 : 1)));
        out.put(static_cast<char>(((x / 4 + y / 4) % 2) ? 220 : 30));
        out.put(static_cast<char>((y * 255) / (h > 1 ? h - 1 : 1)));
      }
    return path;
  }

  Bytes Encode(const std::string &ppm, const std::vector<std::string> &options) {
    // Every call writes the same out.jpg, so the returned bytes must be taken before the next
    // encode overwrites it; a failed cjpeg is reported, but whatever file is there is still
    // returned.
    std::string jpg = m_dir + "/out.jpg";
    std::vector<std::string> argv = {"cjpeg"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"-outfile", jpg, ppm});
    ProgramResult r = RunProgram(argv);
    EXPECT_TRUE(r.Exited0()) << r.output;
    return ReadFile(jpg);
  }

  // djpeg's picture as top-down RGB.
  Bytes Reference(const Bytes &jpg, int *w, int *h) {
    std::string in = m_dir + "/ref.jpg", out = m_dir + "/ref.ppm";
    WriteFile(in, jpg);
    // Float DCT without upsampling smoothing gives the reference picture that the decoder is
    // compared against within a small tolerance.
    ProgramResult r = RunProgram({"djpeg", "-dct", "float", "-nosmooth", "-pnm", "-outfile", out, in});
    EXPECT_TRUE(r.Exited0()) << r.output;
    Bytes ppm = ReadFile(out);
    std::istringstream header(std::string(ppm.begin(), ppm.begin() + std::min<size_t>(ppm.size(), 32)));
    std::string magic;
    int max = 0;
    header >> magic >> *w >> *h >> max;
    // The pixels are the last w*h*3 bytes, which skips the header whatever its length; for 100x75
    // that is 22500 bytes. This relies on a maxval of 255, one byte per sample.
    size_t body = ppm.size() - static_cast<size_t>(*w) * *h * 3;
    return Bytes(ppm.begin() + body, ppm.end());
  }

  static Bytes ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static void WriteFile(const std::string &path, const Bytes &b) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(b.data()), b.size());
  }

  std::string m_dir;
};

// Everything one decode produced: the error text, the adopted raw pixels, whether a bitmap was
// made, and the reported size.
struct TDecoded {
  std::string error;
  Bytes pixels;
  bool bitmap = false;
  uint32_t width = 0, height = 0;
};

TDecoded Decode(const Bytes &jpg) {
  CJPGConvert convert(jpg.data(), static_cast<uint32_t>(jpg.size()));
  TDecoded d;
  d.error = convert.GetErrorText();
  d.width = convert.GetWidth();
  d.height = convert.GetHeight();
  // Both results are adopted and released here; the bitmap is only checked for presence.
  HBITMAP bitmap = convert.AdoptBitmap();
  d.bitmap = bitmap != nullptr;
  if (bitmap)
    DeleteObject(bitmap);
  unsigned char *pixels = nullptr;
  // length starts non-zero so that a decode returning no pixels is shown to reset it to 0.
  uint32_t length = 99;
  convert.AdoptRawImageData(pixels, length);
  if (pixels)
    d.pixels.assign(pixels, pixels + length);
  else
    EXPECT_EQ(length, 0u);
  delete[] pixels;
  return d;
}

TEST_F(JpegFiles, BaselinePicturesEqualDjpegBottomRowFirst) {
  struct Row {
    int w, h;
    std::vector<std::string> options;
  } rows[] = {
      {100, 75, {"-sample", "1x1"}},
      {100, 75, {"-sample", "2x1"}},
      {100, 75, {"-sample", "1x2"}},
      {100, 75, {"-sample", "2x2"}},
      {100, 75, {"-sample", "2x2", "-restart", "1B"}},
      {100, 75, {"-sample", "2x2", "-restart", "4B"}},
      {100, 75, {"-quality", "5", "-baseline"}},
      {100, 75, {"-quality", "100"}},
      {100, 75, {"-optimize"}},
      {1, 1, {}},
      {17, 9, {"-sample", "2x2"}},
  };
  for (const Row &r : rows) {
    std::string name = std::to_string(r.w) + "x" + std::to_string(r.h);
    for (const std::string &o : r.options)
      name += " " + o;
    Bytes jpg = Encode(Picture(r.w, r.h), r.options);
    int w = 0, h = 0;
    Bytes rgb = Reference(jpg, &w, &h);
    TDecoded d = Decode(jpg);
    ASSERT_EQ(d.error, "") << name;
    EXPECT_TRUE(d.bitmap) << name;
    // Four bytes per pixel at the picture's own size, so 100x75 gives 30000 bytes.
    ASSERT_EQ(d.pixels.size(), static_cast<size_t>(r.w) * r.h * 4) << name;
    int worst = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        // Our rows run bottom first and each pixel is blue, green, red, then 0, so djpeg's row y
        // maps to our row h-1-y with red and blue swapped; for h = 75, djpeg's top row is our row
        // 74.
        const unsigned char *ours = &d.pixels[(static_cast<size_t>(h - 1 - y) * w + x) * 4];
        const unsigned char *ref = &rgb[(static_cast<size_t>(y) * w + x) * 3];
        worst = std::max({worst, std::abs(ours[0] - ref[2]), std::abs(ours[1] - ref[1]),
                          std::abs(ours[2] - ref[0])});
        ASSERT_EQ(ours[3], 0) << name;
      }
    // Up to 4 levels of difference per channel are allowed between the two decoders.
    EXPECT_LE(worst, 4) << name;
  }
}

// A picture larger than the dialog shows is scaled down while it is
// decoded, as djpeg -scale does it; one that fits keeps its size.
TEST_F(JpegFiles, LargePicturesAreDecodedAtTheSizeShown) {
  struct Row {
    int w, h;
    const char *scale;
  } rows[] = {{512, 300, "1/1"}, {1000, 600, "1/2"}, {600, 1500, "1/4"}, {4096, 4096, "1/8"}};
  for (const Row &r : rows) {
    std::string name = std::to_string(r.w) + "x" + std::to_string(r.h);
    Bytes jpg = Encode(Picture(r.w, r.h), {"-sample", "2x2"});
    std::string in = m_dir + "/big.jpg", out = m_dir + "/big.ppm";
    WriteFile(in, jpg);
    ProgramResult ref = RunProgram({"djpeg", "-scale", r.scale, "-pnm", "-outfile", out, in});
    ASSERT_TRUE(ref.Exited0()) << ref.output;
    Bytes ppm = ReadFile(out);
    std::istringstream header(std::string(ppm.begin(), ppm.begin() + std::min<size_t>(ppm.size(), 32)));
    std::string magic;
    int w = 0, h = 0;
    // djpeg's output header gives the scaled size the decoder must report.
    header >> magic >> w >> h;
    TDecoded d = Decode(jpg);
    ASSERT_EQ(d.error, "") << name;
    EXPECT_TRUE(d.bitmap) << name;
    EXPECT_EQ(d.width, uint32_t(w)) << name;
    EXPECT_EQ(d.height, uint32_t(h)) << name;
    EXPECT_EQ(d.pixels.size(), size_t(w) * h * 4) << name;
    EXPECT_LE(d.width, CJPGConvert::kMaxShownSide) << name;
  }
}

TEST_F(JpegFiles, RestartIntervalsDoNotChangeThePicture) {
  std::string ppm = Picture(100, 75);
  TDecoded plain = Decode(Encode(ppm, {"-sample", "2x2"}));
  TDecoded restarts = Decode(Encode(ppm, {"-sample", "2x2", "-restart", "4B"}));
  ASSERT_FALSE(plain.pixels.empty());
  // Restart markers only resynchronise the entropy decoder, so the two pictures must match byte
  // for byte.
  EXPECT_EQ(plain.pixels, restarts.pixels);
}

TEST_F(JpegFiles, OtherKindsAreRefusedWithTheirText) {
  std::string ppm = Picture(32, 16);
  Bytes baseline = Encode(ppm, {});
  // SOI, then an APP1 "Exif" segment whose length 8 covers its own length field and six bytes,
  // followed by the original file minus its SOI, so JFIF no longer comes first.
  Bytes exif = {0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x08, 'E', 'x', 'i', 'f', 0, 0};
  exif.insert(exif.end(), baseline.begin() + 2, baseline.end());
  Bytes thumbnail = baseline;
  // Bytes 18 and 19 are the JFIF thumbnail width and height, here set to claim a 1x1 thumbnail.
  thumbnail[18] = 1;
  thumbnail[19] = 1;
  Bytes version = baseline;
  // Byte 11 is the JFIF major version.
  version[11] = 2;
  // cjpeg at quality 5 without -baseline stores quantisation values above 255 in a 16-bit table;
  // the baseline case adds -baseline to keep them 8-bit.
  struct Row {
    const char *name;
    Bytes file;
    const char *error;
  } rows[] = {
      {"progressive", Encode(ppm, {"-progressive"}), "Progressive JPEGs not supported"},
      {"arithmetic", Encode(ppm, {"-arithmetic"}), "Progressive JPEGs not supported"},
      {"grayscale", Encode(ppm, {"-grayscale"}), "Only truecolor JPGS supported"},
      {"16-bit quantisation", Encode(ppm, {"-quality", "5"}), "16 bit quantization table not supported"},
      {"exif first", exif, "Invalid JPG file."},
      {"thumbnail", thumbnail, " Cannot process JFIF thumbnailed files"},
      {"version 2", version, "JFIF version not supported"},
      {"chroma 2x2", Encode(ppm, {"-sample", "1x1,2x2,1x1"}),
       "Horizontal sampling factor for Y should be >= sampling factor for Cb,Cr"},
      {"cr 2x1 under luma 2x1", Encode(ppm, {"-sample", "2x1,1x1,2x1"}), "Cr sampling factors should be = 1"},
      {"not a jpeg", Bytes{'G', 'I', 'F', '8'}, "Not a JPG file ?"},
      {"empty", Bytes{}, "No JPG image was specified."},
  };
  for (const Row &r : rows) {
    TDecoded d = Decode(r.file);
    EXPECT_EQ(d.error, r.error) << r.name;
    EXPECT_TRUE(d.pixels.empty()) << r.name;
    EXPECT_FALSE(d.bitmap) << r.name;
  }
}

// Hand-edited copies of a real file: every damaged header is refused, and
// damaged entropy data still ends in a picture. The finders locate a
// segment's marker in the copy.
size_t FindMarker(const Bytes &b, unsigned char marker) {
  // The search starts after SOI, and 0 means not found, since no segment marker can sit at offset
  // 0.
  for (size_t i = 2; i + 1 < b.size(); ++i)
    if (b[i] == 0xFF && b[i + 1] == marker)
      return i;
  return 0;
}

TEST_F(JpegFiles, HostileHeadersAreRefusedAndBrokenScansStillEnd) {
  Bytes good = Encode(Picture(48, 32), {"-sample", "2x2"});
  // The edits below follow the segment layouts: SOF height at +5, width at +7, luma sampling byte
  // at +11 and its quant table at +12; DHT and DQT length at +2 and table byte at +4; SOS first
  // table selector at +6.
  const size_t sof = FindMarker(good, 0xC0), dht = FindMarker(good, 0xC4), dqt = FindMarker(good, 0xDB),
               sos = FindMarker(good, 0xDA);
  ASSERT_TRUE(sof && dht && dqt && sos);
  auto edit = [&](size_t at, std::initializer_list<unsigned char> bytes) {
    Bytes b = good;
    size_t i = at;
    for (unsigned char v : bytes)
      b[i++] = v;
    return b;
  };
  // Keeps only the first at bytes, so a cut inside a header leaves that segment incomplete.
  auto cut = [&](size_t at) { return Bytes(good.begin(), good.begin() + static_cast<long>(at)); };
  auto withApp = [&](unsigned char lengthLow) {  // an APP1 of length 0 or 1 after APP0
    Bytes b = good;
    const unsigned char app[] = {0xFF, 0xE1, 0x00, lengthLow};
    // Offset 20 is just past SOI and the 18-byte JFIF APP0 segment that cjpeg writes.
    b.insert(b.begin() + 20, app, app + sizeof app);
    return b;
  };
  struct Row {
    const char *name;
    Bytes file;
    bool picture;
  } rows[] = {
      {"sof 65535x65535", edit(sof + 5, {0xFF, 0xFF, 0xFF, 0xFF}), false},
      {"sof 0x0", edit(sof + 5, {0, 0, 0, 0}), false},
      {"sof 4097 wide", edit(sof + 7, {0x10, 0x01}), false},
      {"dht length 0", edit(dht + 2, {0, 0}), false},
      {"dht length 1", edit(dht + 2, {0, 1}), false},
      {"dht overruns its length", edit(dht + 2, {0, 10}), false},
      {"dht table 5", edit(dht + 4, {0x05}), false},
      {"dqt length 1", edit(dqt + 2, {0, 1}), false},
      {"dqt table 9", edit(dqt + 4, {0x09}), false},
      {"app length 0", withApp(0), false},
      {"app length 1", withApp(1), false},
      {"luma factor 3", edit(sof + 11, {0x33}), false},
      {"luma factor 0", edit(sof + 11, {0x00}), false},
      {"luma factor 4x1", edit(sof + 11, {0x41}), false},
      {"quant table 15", edit(sof + 12, {0x0F}), false},
      {"scan table 4", edit(sos + 6, {0x44}), false},
      {"sof cut", cut(sof + 8), false},
      {"sos cut", cut(sos + 6), false},
      {"no entropy data end", cut(good.size() - 40), true},
      {"garbage entropy data", [&] {  // no 0xFF, so no marker appears
         Bytes b = good;
         // sos + 14 is the first entropy byte after a three-component SOS header of length 12;
         // every seventh byte gets a value below 0x80, skipping 0xFF and the byte after one so
         // stuffing and restart markers survive, and the last two bytes are left alone.
         for (size_t i = sos + 14; i + 2 < b.size(); i += 7)
           if (b[i] != 0xFF && b[i - 1] != 0xFF)
             b[i] = static_cast<unsigned char>((i * 37) & 0x7F);
         return b;
       }(), true},
  };
  for (const Row &r : rows) {
    TDecoded d = Decode(r.file);
    // Damaged entropy data must still give a full 48x32 picture, while each damaged header must
    // give an error text and no pixels.
    if (r.picture) {
      EXPECT_EQ(d.error, "") << r.name;
      EXPECT_EQ(d.pixels.size(), 48u * 32 * 4) << r.name;
    } else {
      EXPECT_NE(d.error, "") << r.name;
      EXPECT_TRUE(d.pixels.empty()) << r.name;
    }
  }
}

TEST(JpegConvert, AdoptedResultsAreNotFreedTwice) {
  // A minimal valid file is not needed: a refused one must adopt as null/0.
  Bytes junk = {0xFF, 0xD8, 0xFF, 0xE0};
  // SOI followed by a bare APP0 marker with no length field is refused.
  CJPGConvert convert(junk.data(), static_cast<uint32_t>(junk.size()));
  EXPECT_STREQ(convert.GetErrorText(), "Invalid JPG file.");
  // Preset to non-null and non-zero so the adoption must clear both.
  unsigned char *pixels = reinterpret_cast<unsigned char *>(1);
  uint32_t length = 5;
  convert.AdoptRawImageData(pixels, length);
  EXPECT_EQ(pixels, nullptr);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(convert.AdoptBitmap(), nullptr);
  // A null buffer of length 0 gets its own error text, separate from a malformed file's.
  CJPGConvert none(nullptr, 0);
  EXPECT_STREQ(none.GetErrorText(), "No JPG image was specified.");
}

}  // namespace
