// An IPv4 endpoint in the form the socket calls take, with the host name it
// was made from kept for log lines and messages.
#pragma once

#include "foundation/vsstring.h"

#include <cstdint>

class CVsIPAddress {
 public:
  CVsIPAddress() { Init(); }
  CVsIPAddress(uint32_t address, uint16_t port);
  CVsIPAddress(const char *text, uint16_t port);
  CVsIPAddress(const CVsIPAddress &other) { *this = other; }
  ~CVsIPAddress() = default;

  void Init();
  void Destroy() { Init(); }
  void Empty() { Init(); }

  CVsIPAddress &operator=(const CVsIPAddress &other);
  // Address and port only; the host name is not compared.
  bool operator==(const CVsIPAddress &other) const;
  bool operator!=(const CVsIPAddress &other) const { return !(*this == other); }

  // Host order in and out. A port of 0 leaves the current port.
  uint32_t GetAddress() const;
  void SetAddress(uint32_t address, uint16_t port = 0);
  uint16_t GetPort() const;
  void SetPort(uint16_t port);
  bool IsAddressEmpty() const { return m_nAddress == 0; }
  bool IsAddressAndPortEmpty() const { return m_nAddress == 0 && m_nPort == 0; }

  CVsString GetDotIP(bool withPort = false) const;
  CVsString GetHost(bool withPort = false) const;
  void SetHost(const char *text, uint16_t port);

  bool LookupHost(const char *text, uint16_t port);
  bool LookupHost();

  bool IsLoopbackIP() const;
  bool IsInternalIP() const;
  bool IsLocalOnlyIP() const;
  bool IsExternalIP() const;
  int GetClass() const;

  // The 16-byte IPv4 socket address the socket calls take.
  struct sockaddr *GetSockAddr() { return reinterpret_cast<struct sockaddr *>(&m_nFamily); }
  const struct sockaddr *GetSockAddr() const {
    return reinterpret_cast<const struct sockaddr *>(&m_nFamily);
  }
  static constexpr uint32_t kSockAddrSize = 16;

  // Splits "host:port" at the last colon; *portText is empty when there is none.
  static void SplitHostPort(const char *text, CVsString *host, CVsString *portText);

 private:
  // Laid out as the platform's IPv4 socket address.
  uint16_t m_nFamily;
  uint16_t m_nPort;     // network order
  uint32_t m_nAddress;  // network order
  uint8_t m_aZero[8];
  CVsString m_strHost;
};

// Archive record: address and port in host order as little-endian bytes (4
// and 2), then the host form (the name, or the dotted address) as a string.
CVsArchive &operator<<(CVsArchive &archive, const CVsIPAddress &address);
CVsArchive &operator>>(CVsArchive &archive, CVsIPAddress &address);
