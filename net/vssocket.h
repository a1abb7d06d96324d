// Thin socket wrapper, the two byte queues of a stream connection, and the
// networking library's start-up and message table.
#pragma once

#include "foundation/vsreference.h"
#include "foundation/vsstring.h"
#include "net/vsipaddress.h"
#include "portability/syscalls.h"

#include <cstdint>

// Winsock error numbers the networking code reports (0x83000000 + number).
#define WSAEINTR 10004
#define WSAEBADF 10009
#define WSAEACCES 10013
#define WSAEFAULT 10014
#define WSAEINVAL 10022
#define WSAEMFILE 10024
#define WSAEWOULDBLOCK 10035
#define WSAEINPROGRESS 10036
#define WSAEALREADY 10037
#define WSAENOTSOCK 10038
#define WSAEDESTADDRREQ 10039
#define WSAEMSGSIZE 10040
#define WSAEPROTOTYPE 10041
#define WSAENOPROTOOPT 10042
#define WSAEPROTONOSUPPORT 10043
#define WSAEOPNOTSUPP 10045
#define WSAEAFNOSUPPORT 10047
#define WSAEADDRINUSE 10048
#define WSAEADDRNOTAVAIL 10049
#define WSAENETDOWN 10050
#define WSAENETUNREACH 10051
#define WSAENETRESET 10052
#define WSAECONNABORTED 10053
#define WSAECONNRESET 10054
#define WSAENOBUFS 10055
#define WSAEISCONN 10056
#define WSAENOTCONN 10057
#define WSAESHUTDOWN 10058
#define WSAETIMEDOUT 10060
#define WSAECONNREFUSED 10061
#define WSAEHOSTUNREACH 10065
#define WSAVERNOTSUPPORTED 10092

#define VS_NET_RESULT(e) static_cast<HRESULT>(0x83000000u + static_cast<uint32_t>(e))

// The Winsock number for a system error number (10000 + errno for the rest).
int VsErrnoToWinsock(int error);

class CVsConnectionServer;

class CVsSocket {
 public:
  enum TSocketType { eStream = 0, eDatagram = 1, eDatagramNoReset = 2 };
  static constexpr uint32_t kNoSocket = 0xFFFFFFFFu;

  CVsSocket() = default;
  CVsSocket(uint32_t socket) : m_nSocket(socket) {}
  // Never closes: wrappers around descriptors owned elsewhere are common.
  ~CVsSocket() = default;
  CVsSocket &operator=(uint32_t socket) {
    m_nSocket = socket;
    return *this;
  }
  operator uint32_t() const { return m_nSocket; }
  int Fd() const { return static_cast<int>(m_nSocket); }
  bool IsValid() const { return m_nSocket != kNoSocket; }

  bool Create(TSocketType type);
  bool Bind(const CVsIPAddress &address);
  bool Connect(const CVsIPAddress &address);
  bool Listen(int backlog);
  bool Accept(CVsSocket &socket, CVsIPAddress &peer);
  bool Shutdown(int how);
  bool Close();
  bool GetOption(int level, int name, void *buffer, uint32_t *length);
  bool GetOption(int level, int name, int &value);
  bool SetOption(int level, int name, const void *buffer, uint32_t length);
  bool SetOption(int level, int name, int value);
  // seconds is the linger time in seconds and is written as given.
  bool SetLinger(bool enable, uint16_t seconds);
  bool SetBlocking(bool blocking);
  bool Recv(void *buffer, uint32_t length, uint32_t &received, int flags = 0);
  bool AsyncRecv(void *buffer, uint32_t length, uint32_t &received, int flags = 0);
  bool RecvFrom(void *buffer, uint32_t length, uint32_t &received, CVsIPAddress &sender, int flags = 0);
  bool Send(const void *data, uint32_t length, int flags = 0);
  bool AsyncSend(const void *data, uint32_t length, uint32_t &sent, int flags = 0);
  bool SendTo(const void *data, uint32_t length, const CVsIPAddress &target, int flags = 0);
  bool GetLocalAddress(CVsIPAddress &address);
  bool GetRemoteAddress(CVsIPAddress &address);
  bool IsUdpSocket();
  bool IsTcpSocket();
  bool IsListening();
  uint32_t GetMaxMsgSize();

  bool OpenUdpUnicast(const CVsIPAddress &address);
  bool OpenUdpMulticast(const CVsIPAddress &group);
  bool OpenTcpListener(const CVsIPAddress &address);
  bool OpenTcpConnection(const CVsIPAddress &address);
  bool OpenTcpConnection(const char *host, uint16_t port);

  // Bounds of Send's waits when the system has no buffer space.
  static constexpr int kNoBufferRetries = 10;
  static constexpr uint32_t kNoBufferPauseMs = 200;

 private:
  void Record(uint32_t messageId, const CVsString &fill1 = CVsString(),
              const CVsString &fill2 = CVsString());
  void RecordWithLocal(uint32_t messageId);
  uint32_t m_nSocket = kNoSocket;
};

// Waits until the socket is readable: the number of ready descriptors, 0 on
// time-out, -1 on failure. 0xFFFFFFFF waits without limit.
int VsReadSelect(const CVsSocket &socket, uint32_t milliseconds);

class CVsSocketBuffer : public CVsReference {
 public:
  CVsSocketBuffer(uint32_t receiveMaximum = 92160, uint32_t sendMaximum = 500000);
  ~CVsSocketBuffer() override;

  void Init(uint32_t receiveMaximum, uint32_t sendMaximum);
  void Destroy();
  void SetBufferSizes(uint32_t receiveMaximum, uint32_t sendMaximum);

  const char *GetBuffer();
  uint32_t GetBufferSize() const { return m_nUnread; }
  uint32_t GetSendSize() const { return m_nQueued; }
  void ConsumeBuffer(uint32_t n);
  void SendConsumeBuffer(uint32_t n);
  void CleanBuffers();
  bool AsyncRecv(CVsSocket &socket, uint32_t n = 0);
  bool ExternalAsyncRecv(const void *data, uint32_t length);
  bool AsyncSend(CVsSocket &socket, const void *data, uint32_t length, uint32_t *sent = nullptr);
  bool ExternalAsyncSend(CVsConnectionServer &server, uint32_t id, const void *data, uint32_t length,
                         uint32_t chunk);
  bool ExternalFlushSend(CVsConnectionServer &server, uint32_t id);
  bool AsyncSendTest(uint32_t length) const;
  bool IsSendReady() const { return m_nQueued == 0; }
  // The bytes waiting to be sent (valid until the next queue call).
  const uint8_t *GetSendData() const { return m_pSend ? m_pSend + m_nSendOffset : nullptr; }
  uint32_t GetReadSize() const { return m_nReadSize; }
  uint32_t GetReceiveCapacity() const { return m_nReceiveCapacity; }
  uint32_t GetReceiveOffset() const { return m_nReceiveOffset; }

 private:
  struct Queue {
    uint8_t *&block;
    uint32_t &count;
    uint32_t &capacity;
    uint32_t &offset;
  };
  static void Consume(Queue q, uint32_t n);
  // Makes room for n more bytes; false above maximum.
  static bool MakeRoom(Queue q, uint32_t n, uint32_t maximum);
  void HugeBuffer(const char *prefix, uint32_t capacity, uint32_t requested, uint32_t offset,
                  uint32_t count);

  uint8_t *m_pReceive = nullptr;
  uint32_t m_nUnread = 0;
  uint32_t m_nReceiveCapacity = 0;
  uint32_t m_nReceiveOffset = 0;
  uint8_t *m_pSend = nullptr;
  uint32_t m_nQueued = 0;
  uint32_t m_nSendCapacity = 0;
  uint32_t m_nSendOffset = 0;
  uint32_t m_nReceiveMaximum = 0;
  uint32_t m_nSendMaximum = 0;
  uint32_t m_nReadSize = 0;
};

// ---- Networking library ------------------------------------------------------

int VsNetInitialize();
void VsNetUninitialize();
// The Winsock number of the thread's last result when it is a networking
// record, else 0.
int VsGetLastWinsockError();
const STVsModuleString *VsGetCVsNetModuleStringMap();
struct STVsModuleHResult;
const STVsModuleHResult *VsGetCVsNetModuleHRESULTMap();

namespace vs_net_detail {
// The platform start-up calls, replaceable by tests.
struct NetStartupCalls {
  int (*pfnStartup)(WORD version, LPWSADATA data);
  int (*pfnCleanup)();
  LONG (*pfnUtilsInit)();
  DWORD (*pfnUtilsUninit)();
};
void SetNetStartupCalls(const NetStartupCalls *calls);  // null restores the real ones
int GetNetUseCount();
}  // namespace vs_net_detail
