// The memory stream: growth, reading, rewinding and the shared WriteText.
#include "foundation/vsstream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

const unsigned char *Bytes(const char *s) { return reinterpret_cast<const unsigned char *>(s); }

std::string Contents(CVsMemoryStream &s) {
  return std::string(reinterpret_cast<const char *>(s.GetBuffer()), s.GetBufferSize());
}

TEST(MemoryStream, CapacityGrowsInBlocks) {
  struct Case {
    const char *name;
    DWORD blockSize;
    DWORD writes[3];
    DWORD capacity;
  } cases[] = {
      {"one byte, block 1024", 1024, {1, 0, 0}, 1024},
      {"1025 bytes in two writes", 1024, {1, 1024, 0}, 2048},
      {"exactly one block", 1024, {1024, 0, 0}, 1024},
      {"block 0 is taken as 1", 0, {3, 7, 0}, 10},
      {"block 10", 10, {11, 0, 0}, 20},
  };
  unsigned char data[2048];
  memset(data, 'x', sizeof data);
  for (const auto &c : cases) {
    CVsMemoryStream s(c.blockSize);
    DWORD total = 0;
    for (DWORD w : c.writes) {
      if (!w)
        continue;
      DWORD written = 99;
      ASSERT_TRUE(s.Write(data, w, &written)) << c.name;
      EXPECT_EQ(written, w) << c.name;
      total += w;
    }
    EXPECT_EQ(s.GetCapacity(), c.capacity) << c.name;
    EXPECT_EQ(s.GetBufferSize(), total) << c.name;
  }
}

TEST(MemoryStream, ReadsAdvanceAndRewind) {
  CVsMemoryStream s(1024);
  ASSERT_TRUE(s.Write(Bytes("0123456789"), 10, nullptr));
  unsigned char buf[16];
  DWORD got = 0;
  ASSERT_TRUE(s.Read(buf, 6, &got));
  EXPECT_EQ(got, 6u);
  EXPECT_EQ(s.GetBufferFillSize(), 4u);
  // Asking for more than is left gives what is left, then nothing with success.
  ASSERT_TRUE(s.Read(buf, 10, &got));
  EXPECT_EQ(got, 4u);
  EXPECT_EQ(std::string((char *)buf, 4), "6789");
  got = 99;
  EXPECT_TRUE(s.Read(buf, 10, &got));
  EXPECT_EQ(got, 0u);

  s.RewindRead(3);
  ASSERT_TRUE(s.Read(buf, 10, &got));
  EXPECT_EQ(std::string((char *)buf, got), "789");
  s.RewindRead(100);  // not below 0
  EXPECT_EQ(s.GetBufferFillSize(), 10u);
  ASSERT_TRUE(s.Read(buf, 2, &got));
  s.RewindRead(0);
  EXPECT_EQ(s.GetBufferFillSize(), 10u);
}

TEST(MemoryStream, ConsumeKeepsOnlyUnreadBytes) {
  CVsMemoryStream s(1024);
  ASSERT_TRUE(s.Write(Bytes("abcdefghij"), 10, nullptr));
  unsigned char buf[3];
  ASSERT_TRUE(s.Read(buf, 3, nullptr));
  s.ConsumeReadData();
  EXPECT_EQ(Contents(s), "defghij");
  EXPECT_EQ(s.GetBufferFillSize(), 7u);
  // Appending after a consume continues behind the kept bytes.
  ASSERT_TRUE(s.Write(Bytes("XY"), 2, nullptr));
  EXPECT_EQ(Contents(s), "defghijXY");

  s.RewindWrite();
  EXPECT_EQ(s.GetBufferSize(), 0u);
  EXPECT_EQ(s.GetCapacity(), 1024u);
  s.Reset();
  EXPECT_EQ(s.GetCapacity(), 0u);
  EXPECT_NE(s.GetBuffer(), nullptr);  // the static empty buffer
}

TEST(MemoryStream, ArgumentErrors) {
  CVsMemoryStream s(16);
  DWORD n = 99;
  EXPECT_FALSE(s.Write(nullptr, 4, &n));
  EXPECT_EQ(n, 0u);
  n = 99;
  EXPECT_TRUE(s.Write(Bytes("a"), 0, &n));
  EXPECT_EQ(n, 0u);
  n = 99;
  EXPECT_FALSE(s.Read(nullptr, 4, &n));
  EXPECT_EQ(n, 0u);
  unsigned char b[4];
  n = 99;
  EXPECT_TRUE(s.Read(b, 4, &n));  // nothing written yet
  EXPECT_EQ(n, 0u);
}

// A buffer that cannot grow keeps what was written: the size never points past
// a missing buffer.
TEST(MemoryStream, FailedGrowthKeepsData) {
  CVsMemoryStream s(1);
  ASSERT_TRUE(s.Write(Bytes("hello"), 5, nullptr));
  EXPECT_EQ(s.AllocBufferSize(0xFFFFFFF0u), nullptr);
  EXPECT_EQ(Contents(s), "hello");
  CVsMemoryStream big(1024);
  ASSERT_TRUE(big.Write(Bytes("x"), 1, nullptr));
  EXPECT_EQ(big.AllocBufferSize(0xFFFFFFFFu), nullptr);  // rounding would wrap
  EXPECT_EQ(Contents(big), "x");
  // A write that would take the size past 32 bits fails before touching data.
  DWORD n = 99;
  EXPECT_FALSE(big.Write(Bytes("y"), 0xFFFFFFFFu, &n));
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(Contents(big), "x");
}

// Records every Write call, accepting at most `limit` bytes per call.
class CountingStream : public IVsStream, public CVsReference {
 public:
  VS_STREAM_REFERENCE_SLOTS
  explicit CountingStream(DWORD limit) : m_limit(limit) {}
  bool Read(unsigned char *, DWORD, DWORD *) override { return false; }
  bool Write(const unsigned char *data, DWORD length, DWORD *written) override {
    DWORD take = length < m_limit ? length : m_limit;
    m_data.append((const char *)data, take);
    if (written)
      *written = take;
    return true;
  }
  void Close() override {}
  std::string m_data;
  DWORD m_limit;
};

TEST(StreamWriteText, WholeTextOrFailure) {
  CVsMemoryStream s(8);
  EXPECT_TRUE(s.WriteText(nullptr));
  EXPECT_TRUE(s.WriteText(""));
  EXPECT_EQ(s.GetBufferSize(), 0u);
  EXPECT_TRUE(s.WriteText("hello"));
  EXPECT_EQ(Contents(s), "hello");
  // A stream that takes only part of the text makes WriteText fail.
  CountingStream partial(3);
  EXPECT_FALSE(partial.WriteText("hello"));
  EXPECT_EQ(partial.m_data, "hel");
}

TEST(MemoryStream, LastUnreferenceDeletes) {
  CVsMemoryStream *s = new CVsMemoryStream(1024);
  ASSERT_TRUE(s->Write(Bytes("data"), 4, nullptr));
  IVsStream *i = s;
  EXPECT_EQ(i->Reference(), 2);
  EXPECT_EQ(i->Unreference(), 1);
  EXPECT_EQ(i->Unreference(), 0);  // freed here; LeakSanitizer checks the rest
}

}  // namespace
