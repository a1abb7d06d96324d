// CVsString archive form over the memory stream.
#include "foundation/vsstring.h"
#include "foundation/vsstream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Copies exactly the bytes written so far, so the length header and payload can be checked
// directly.
std::vector<unsigned char> Bytes(CVsMemoryStream &stream) {
  const unsigned char *b = stream.GetBuffer();
  return std::vector<unsigned char>(b, b + stream.GetBufferSize());
}

TEST(VsStringArchive, RoundTripsAndWritesLengthFirst) {
  // 70000 needs more than 16 bits, so it checks the full 4-byte length. The header is read in host
  // byte order.
  const std::string texts[] = {"", "a", "hello \xC3\xA9", std::string(70000, 'x')};
  for (const auto &t : texts) {
    CVsMemoryStream stream;
    CVsString s(t.c_str());
    stream << s;
    std::vector<unsigned char> bytes = Bytes(stream);
    ASSERT_EQ(4 + t.size(), bytes.size());
    uint32_t length;
    memcpy(&length, bytes.data(), 4);
    EXPECT_EQ(t.size(), length);
    EXPECT_EQ(t, std::string(bytes.begin() + 4, bytes.end()));
    // Starting from "old" shows that reading replaces the earlier content.
    CVsString back("old");
    stream >> back;
    EXPECT_EQ(t, std::string(static_cast<const char *>(back))) << t.size();
    EXPECT_EQ(static_cast<int>(t.size()), back.GetLength());
  }
}

// A length the stream cannot back (hostile or truncated data) leaves the
// string empty instead of reading past what arrived.
TEST(VsStringArchive, ShortDataFails) {
  const struct {
    const char *name;
    std::vector<unsigned char> bytes;
  } cases[] = {
      {"huge length", {0xFF, 0xFF, 0xFF, 0xFF, 'a', 'b', 'c'}},
      {"one short", {4, 0, 0, 0, 'a', 'b', 'c'}},
      {"short header", {3, 0}},
      {"nothing", {}},
      {"above the bound", {0x00, 0xFC, 0xFF, 0x7F, 'a'}},
  };
  // Every case must turn "old" into the empty string, whether the header is cut short, missing, or
  // larger than the bytes that follow.
  for (const auto &c : cases) {
    CVsMemoryStream stream;
    if (!c.bytes.empty()) {
      ASSERT_TRUE(stream.Write(c.bytes.data(), static_cast<DWORD>(c.bytes.size()), nullptr));
    }
    CVsString s("old");
    stream >> s;
    EXPECT_EQ(0, s.GetLength()) << c.name;
    EXPECT_STREQ("", s) << c.name;
  }
}

}  // namespace
