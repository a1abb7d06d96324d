/*
 * Implements the IPv4 endpoint: address and port are kept in network order inside fields laid out
 * as the platform's socket address, and every accessor converts to or from host order. Name
 * lookups split "host:port" at the last colon, resolve the host part through CVsDNS::DoHostLookup
 * with shuffling and adopt the first answer, then let a port in the text win over the argument.
 * Classification works on the host-order address by fixed ranges. The archive operators write a
 * six-byte little-endian record followed by the host text, and read it back the same way.
 */
#include "net/vsipaddress.h"

#include "foundation/vsnumeric.h"
#include "foundation/vsstream.h"
#include "net/vsdns.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstring>

// GetSockAddr and kSockAddrSize hand the first four fields to the socket calls as a sockaddr_in,
// so they must add up to exactly its 16 bytes.
static_assert(sizeof(sockaddr_in) == 16, "IPv4 socket address is 16 bytes");

CVsIPAddress::CVsIPAddress(uint32_t address, uint16_t port) {
  Init();
  memset(m_aZero, 0, sizeof(m_aZero));
  SetAddress(address, port);
}

// When the lookup fails, the object keeps address 0 and port 0 but still holds the host part of
// the text as its name.
CVsIPAddress::CVsIPAddress(const char *text, uint16_t port) {
  Init();
  memset(m_aZero, 0, sizeof(m_aZero));
  LookupHost(text, port);
}

void CVsIPAddress::Init() {
  m_nFamily = AF_INET;
  m_nPort = 0;
  m_nAddress = 0;
  memset(m_aZero, 0, sizeof(m_aZero));
  m_strHost = "";
}

// The family and the zero padding are always rewritten, so the socket-address layout holds
// whatever the source held.
CVsIPAddress &CVsIPAddress::operator=(const CVsIPAddress &other) {
  if (this == &other)
    return *this;
  m_nFamily = AF_INET;
  m_nPort = other.m_nPort;
  m_nAddress = other.m_nAddress;
  memset(m_aZero, 0, sizeof(m_aZero));
  // A private copy, so the value may cross threads.
  m_strHost = CVsString(other.m_strHost.GetLength() ? static_cast<const char *>(other.m_strHost) : "");
  return *this;
}

bool CVsIPAddress::operator==(const CVsIPAddress &other) const {
  return m_nAddress == other.m_nAddress && m_nPort == other.m_nPort;
}

uint32_t CVsIPAddress::GetAddress() const { return ntohl(m_nAddress); }

void CVsIPAddress::SetAddress(uint32_t address, uint16_t port) {
  m_nAddress = htonl(address);
  if (port != 0)
    m_nPort = htons(port);
}

uint16_t CVsIPAddress::GetPort() const { return ntohs(m_nPort); }

void CVsIPAddress::SetPort(uint16_t port) { m_nPort = htons(port); }

CVsString CVsIPAddress::GetDotIP(bool withPort) const {
  char text[32];
  in_addr a;
  a.s_addr = m_nAddress;
  inet_ntop(AF_INET, &a, text, sizeof(text));
  CVsString result(text);
  if (withPort && m_nPort != 0) {
    CVsString port;
    port.Format(":%u", unsigned(GetPort()));
    result += port;
  }
  return result;
}

// Without a stored name this falls back to the dotted address, with the same port rule.
CVsString CVsIPAddress::GetHost(bool withPort) const {
  if (m_strHost.IsEmpty())
    return GetDotIP(withPort);
  CVsString result(static_cast<const char *>(m_strHost));
  if (withPort && m_nPort != 0) {
    CVsString port;
    port.Format(":%u", unsigned(GetPort()));
    result += port;
  }
  return result;
}

void CVsIPAddress::SplitHostPort(const char *text, CVsString *host, CVsString *portText) {
  // Null text is treated as empty, giving an empty host and an empty port text.
  CVsString all(text ? text : "");
  int colon = all.Find(':', -2, false, false);
  if (colon >= 0) {
    *host = all.Left(colon);
    *portText = all.Mid(colon + 1);
  } else {
    *host = all;
    *portText = "";
  }
}

// No lookup is done and the address is left alone. The port argument is used only when the text
// has no port part; a port part that does not parse as an unsigned short leaves the current port.
void CVsIPAddress::SetHost(const char *text, uint16_t port) {
  CVsString host, portText;
  SplitHostPort(text, &host, &portText);
  m_strHost = host;
  if (!portText.IsEmpty()) {
    unsigned short parsed = 0;
    if (CVsNumeric(portText).GetUnsignedShort(parsed))
      SetPort(parsed);
  } else if (port != 0) {
    SetPort(port);
  }
}

// Destroy resets everything first, so a failed lookup leaves address 0 and port 0. The port in the
// text beats the argument, which beats the port of the answer: ("srv:9000", 80) ends on 9000, and
// ("srv", 0) keeps the answer's port.
bool CVsIPAddress::LookupHost(const char *text, uint16_t port) {
  Destroy();
  CVsString host, portText;
  SplitHostPort(text, &host, &portText);
  m_strHost = host;
  CVsList<CVsIPAddress> found;
  CVsDNS::DoHostLookup(host, found, port, true);
  if (found.GetCount() == 0)
    return false;
  *this = found.GetHead();
  if (port != 0)
    SetPort(port);
  if (!portText.IsEmpty()) {
    unsigned short parsed = 0;
    if (!CVsNumeric(portText).GetUnsignedShort(parsed))
      parsed = 0;
    if (parsed != 0)
      SetPort(parsed);
  }
  return true;
}

// The name is copied first because the two-argument form clears m_strHost before it reads its
// text.
bool CVsIPAddress::LookupHost() {
  CVsString host(m_strHost.GetLength() ? static_cast<const char *>(m_strHost) : "");
  return LookupHost(host, GetPort());
}

bool CVsIPAddress::IsLoopbackIP() const { return (GetAddress() >> 24) == 127; }

static bool InRange(uint32_t a, uint32_t low, uint32_t high) { return a >= low && a <= high; }

bool CVsIPAddress::IsInternalIP() const {
  uint32_t a = GetAddress();
  if (a == 0 || IsLoopbackIP())
    return false;
  return InRange(a, 0x0A000000u, 0x0AFFFFFFu) ||  // 10/8
         InRange(a, 0xAC100000u, 0xAC1FFFFFu) ||  // 172.16/12
         InRange(a, 0xC0A80000u, 0xC0A8FFFFu);    // 192.168/16
}

bool CVsIPAddress::IsLocalOnlyIP() const {
  uint32_t a = GetAddress();
  if (a == 0 || IsLoopbackIP())
    return false;
  return InRange(a, 0xA9FE0000u, 0xA9FEFFFFu);
}

// Anything non-zero outside the other three groups counts, multicast and broadcast included.
bool CVsIPAddress::IsExternalIP() const {
  return GetAddress() != 0 && !IsLoopbackIP() && !IsLocalOnlyIP() && !IsInternalIP();
}

int CVsIPAddress::GetClass() const {
  uint32_t a = GetAddress();
  uint32_t first = a >> 24;
  if (first <= 127)
    return 0;
  if (first <= 191)
    return 1;
  if (first <= 223)
    return 2;
  if (first <= 247)
    return 3;
  return a == 0xFFFFFFFFu ? 4 : 5;
}

CVsArchive &operator<<(CVsArchive &archive, const CVsIPAddress &address) {
  uint32_t a = address.GetAddress();
  uint16_t p = address.GetPort();
  unsigned char bytes[6] = {uint8_t(a), uint8_t(a >> 8), uint8_t(a >> 16), uint8_t(a >> 24),
                            uint8_t(p), uint8_t(p >> 8)};
  DWORD written = 0;
  archive.Write(bytes, sizeof(bytes), &written);
  archive << address.GetHost(false);
  return archive;
}

CVsArchive &operator>>(CVsArchive &archive, CVsIPAddress &address) {
  // The address is reset first, so a short read leaves it empty and reads no host string.
  address.Init();
  unsigned char bytes[6] = {};
  DWORD got = 0;
  if (!archive.Read(bytes, sizeof(bytes), &got) || got != sizeof(bytes))
    return archive;
  CVsString host;
  archive >> host;
  uint32_t a = uint32_t(bytes[0]) | (uint32_t(bytes[1]) << 8) | (uint32_t(bytes[2]) << 16) |
               (uint32_t(bytes[3]) << 24);
  uint16_t p = static_cast<uint16_t>(bytes[4] | (bytes[5] << 8));
  address.SetAddress(a, p);
  // A port of 0 keeps the port just read from the record.
  address.SetHost(host, 0);
  return archive;
}
