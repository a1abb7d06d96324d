// Writing a proxied call as text on both sides of the proxy, and making the
// arguments of every kind from a byte source (a seeded generator for the
// tests, the fuzzer's input for the fuzzer).
#pragma once

#include "net/vsipaddress.h"
#include "portability/win32types.h"

#include <stdio.h>
#include <string.h>

#include <cstdint>
#include <string>

namespace fenwa_test {

class CallSink {
 public:
  virtual void Record(std::string call) = 0;

 protected:
  ~CallSink() = default;
};

// "Interface::Operation(arg,arg,...)". Buffers are written with their address
// (they travel, they are not copied) and their bytes.
class CallText {
 public:
  explicit CallText(const char *name) : m_text(name) { m_text += '('; }
  void Num(int64_t value) { Add(std::to_string(value)); }
  void Text(const char *text) { Add(text ? "'" + std::string(text) + "'" : std::string("null")); }
  void Guid(const _GUID &g) {
    char text[64];
    snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X%02X%02X%02X%02X%02X%02X}", unsigned(g.Data1),
             unsigned(g.Data2), unsigned(g.Data3), g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
             g.Data4[5], g.Data4[6], g.Data4[7]);
    Add(text);
  }
  void Addr(const CVsIPAddress &a) {
    Add(std::string(static_cast<const char *>(a.GetDotIP(true))) + "/" +
        static_cast<const char *>(a.GetHost(false)));
  }
  void Ptr(const void *p) {
    char text[32];
    snprintf(text, sizeof text, "%p", p);
    Add(text);
  }
  void Bytes(const unsigned char *p, uint32_t n) { Buffer(p, p, size_t(n)); }
  void Samples(const short *p, uint32_t n) { Buffer(p, reinterpret_cast<const unsigned char *>(p), size_t(n) * 2); }
  std::string Done() { return m_text + ')'; }

 private:
  void Buffer(const void *where, const unsigned char *bytes, size_t size) {
    char text[32];
    snprintf(text, sizeof text, "%p:", where);
    std::string s = text;
    static const char kHex[] = "0123456789abcdef";
    for (size_t i = 0; bytes && i < size; ++i) {
      s += kHex[bytes[i] >> 4];
      s += kHex[bytes[i] & 15];
    }
    Add(s);
  }
  void Add(const std::string &arg) {
    if (m_text.back() != '(')
      m_text += ',';
    m_text += arg;
  }
  std::string m_text;
};

// Argument values drawn from bytes: the given ones first, then a generator.
class ArgSource {
 public:
  explicit ArgSource(uint64_t seed, const uint8_t *data = nullptr, size_t size = 0)
      : m_state(seed * 0x9E3779B97F4A7C15ull + 1), m_pData(data), m_nSize(size) {}

  // Given bytes not yet used.
  size_t Left() const { return m_nSize - m_nUsed; }
  uint8_t Byte() {
    if (m_nUsed < m_nSize)
      return m_pData[m_nUsed++];
    m_state ^= m_state << 13;
    m_state ^= m_state >> 7;
    m_state ^= m_state << 17;
    return uint8_t(m_state >> 24);
  }
  uint32_t U32() {
    // Sentinels and small numbers are the interesting ones.
    switch (Byte() & 7) {
      case 0:
        return 0xFFFFFFFFu;
      case 1:
        return Byte();
      default:
        return uint32_t(Byte()) | uint32_t(Byte()) << 8 | uint32_t(Byte()) << 16 | uint32_t(Byte()) << 24;
    }
  }
  uint16_t U16() { return uint16_t(Byte() | Byte() << 8); }
  bool Bool() { return Byte() & 1; }
  void *Handle() { return reinterpret_cast<void *>(uintptr_t(U32())); }
  _GUID Guid() {
    _GUID g;
    g.Data1 = U32();
    g.Data2 = U16();
    g.Data3 = U16();
    for (unsigned char &b : g.Data4)
      b = Byte();
    return g;
  }
  CVsIPAddress Addr() {
    CVsIPAddress a(U32(), U16());
    if (Bool()) {
      std::string host = "sip-" + std::to_string(Byte()) + ".fenwa.test";
      a.SetHost(host.c_str(), 0);
    }
    return a;
  }
  // Null, empty, 1 KB, or a short text; made with new[] and spoiled by the
  // caller right after the call.
  char *Text() {
    size_t length;
    switch (Byte() % 5) {
      case 0:
        return nullptr;
      case 1:
        length = 0;
        break;
      case 2:
        length = 1024;
        break;
      default:
        length = Byte() % 40;
    }
    char *text = new char[length + 1];
    for (size_t i = 0; i < length; ++i)
      text[i] = char('a' + Byte() % 26);
    text[length] = 0;
    return text;
  }
  void Spoil(char *text) {
    if (!text)
      return;
    memset(text, 'X', strlen(text));
    delete[] text;
  }
  // A buffer handed over with new[]; with a length, that many bytes, else a
  // fixed 16 (or none).
  unsigned char *Bytes(uint32_t *length) {
    uint32_t n = 16;
    if (length) {
      n = Byte() % 48;
      *length = n;
    } else if (Byte() % 4 == 0) {
      return nullptr;
    }
    unsigned char *buffer = new unsigned char[n ? n : 1];
    for (uint32_t i = 0; i < n; ++i)
      buffer[i] = Byte();
    return buffer;
  }
  short *Samples(uint32_t *count) {
    uint32_t n = Byte() % 32;
    *count = n;
    short *samples = new short[n ? n : 1];
    for (uint32_t i = 0; i < n; ++i)
      samples[i] = short(U16());
    return samples;
  }

 private:
  uint64_t m_state;
  const uint8_t *m_pData;
  size_t m_nSize;
  size_t m_nUsed = 0;
};

}  // namespace fenwa_test
