// The connection server: owns every UDP and TCP socket of the components,
// watches them on monitor threads, closes them on a socket-close thread, and
// reports what happens through each owner's IVsConnectionSink.
#pragma once

#include "foundation/vsreference.h"
#include "foundation/vsthread.h"
#include "net/vsipaddress.h"
#include "net/vssocket.h"
#include "net/vswakesignal.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

#define FD_READ 0x01
#define FD_WRITE 0x02
#define FD_OOB 0x04
#define FD_ACCEPT 0x08
#define FD_CONNECT 0x10
#define FD_CLOSE 0x20

// Socket event (socket; event in the low word, error in the high word).
#define VS_WM_SOCKET_EVENT (WM_USER + 21)
// Listening-socket event.
#define VS_WM_LISTEN_EVENT (WM_USER + 20)

class IVsConnectionSink : public IVsReference {
 public:
  virtual void OnListening(uint32_t id) = 0;
  virtual void OnConnection(uint32_t id) = 0;
  virtual void OnAccept(uint32_t newId, uint32_t listenId, CVsIPAddress peer, uint32_t socket) = 0;
  // data: array new, exactly length bytes; the sink frees it with delete[].
  virtual void OnDataArrived(uint32_t id, uint8_t *data, uint32_t length) = 0;
  // data: array new, one byte longer than the datagram; the sink frees it.
  virtual void OnPacketArrivedFrom(uint32_t id, CVsIPAddress sender, uint8_t *data, uint32_t length) = 0;
  virtual void OnDataSendReady(uint32_t id) = 0;
  virtual void OnClose(uint32_t id) = 0;
  virtual void OnAdoptSocket(uint32_t id, uint32_t socket) = 0;

 protected:
  ~IVsConnectionSink() = default;
};

enum {
  VS_CONFIG_CONNECTION_MESSAGE_LISTEN = 1,
  VS_CONFIG_CONNECTION_MESSAGE_CONNECT = 2,
  VS_CONFIG_CONNECTION_MESSAGE_WAIT_DATA = 3,
  VS_CONFIG_CONNECTION_MESSAGE_CLOSE = 4,
  VS_CONFIG_CONNECTION_MESSAGE_WRITE_TO = 5,
  VS_CONFIG_CONNECTION_MESSAGE_WRITE = 6,
  VS_CONFIG_CONNECTION_MESSAGE_ADOPT_SOCKET = 7,
  VS_CONFIG_CONNECTION_MESSAGE_CHECK_SEND_READY = 8,
  VS_CONFIG_CONNECTION_MESSAGE_LISTEN_PACKETS_CONNECT = 9,
  VS_CONFIG_CONNECTION_MESSAGE_LISTEN_PACKETS = 10,
};

struct STVsConnectionMessage {
  uint32_t nType = 0;
  uint32_t nConnectionId = 0;
  CVsIPAddress cAddress;
  CVsIPAddress cSecondAddress;
  IVsConnectionSink *pSink = nullptr;
  uint8_t *pData = nullptr;
  uint32_t nLength = 0;
  uint32_t nLinger = 0;
  uint32_t nSocket = CVsSocket::kNoSocket;
  bool bHandOverAccepted = false;
  bool bDatagramRequest = false;
};

struct STConnectionServerConnectionInfo {
  uint32_t nSocket = CVsSocket::kNoSocket;
  uint32_t nConnectionId = 0;
  CVsSocketBuffer cBuffers{92160, 500000};
  IVsConnectionSink *pSink = nullptr;
  bool bHandOverAccepted = false;
  bool bDatagram = false;
  bool bSentSinceReady = true;
  bool bListening = false;
  bool bConnecting = false;
  // The peer ended the stream and the owner has had its OnClose; the record
  // ends by itself a moment later.
  bool bOwnerToldClosed = false;
};

class CVsConnectionMonitorThread;
class CVsConnectionSocketCloseThread;
class CVsConnectionServerThread;

class CVsConnectionServer : public CVsReference {
 public:
  enum EMonitorType {
    eReadable = 0,
    eReadWrite = 1,
    eListening = 2,
    eConnecting = 3,
    eConnected = 4,
    // Only writability: draining a stream whose peer has stopped sending.
    eWriteOnly = 5,
  };
  // A monitor thread's share of sockets before another is started. Not a
  // hard limit: descriptors are polled, so any number fits.
  static constexpr uint32_t kSocketsPerMonitor = 1022;
  // How long a stream the peer ended stays after the owner's OnClose, so
  // that writes the owner posted before it saw the OnClose still go out.
  static constexpr uint32_t kPeerClosedGraceMs = 2000;
  // How long the socket-close thread may then take to send what is left.
  static constexpr uint32_t kPeerClosedLingerMs = 2000;
  // Socket event of a monitor thread: the socket's deadline has passed.
  static constexpr uint32_t kDeadlineEvent = 0x8000;

  explicit CVsConnectionServer(uint32_t tableSize = 5003);
  ~CVsConnectionServer() override;

  void Init(uint32_t tableSize);
  void Destroy() { Stop(); }
  bool Start(int priority = 0);
  void Stop();
  bool IsRunning() const { return m_nServerThreadId.load() != 0; }
  uint32_t GetUnusedConnectionID();

  void Listen(uint32_t id, const CVsIPAddress &local, IVsConnectionSink *sink, bool handOverAccepted);
  void Connect(uint32_t id, const CVsIPAddress &target, IVsConnectionSink *sink);
  void WaitData(uint32_t socket, uint32_t id, IVsConnectionSink *sink);
  void Close(uint32_t id, uint32_t linger);
  void WriteTo(uint32_t id, const CVsIPAddress &target, uint8_t *data, uint32_t length);
  void Write(uint32_t id, uint8_t *data, uint32_t length);
  void AdoptSocket(uint32_t id);
  void CheckSendReady(uint32_t id);
  void ListenPacketsConnect(uint32_t id, const CVsIPAddress &local, IVsConnectionSink *sink,
                            const CVsIPAddress &peer);
  void ListenPackets(uint32_t id, const CVsIPAddress &local, IVsConnectionSink *sink);

  // Server-thread bookkeeping of which monitor thread watches which socket.
  int AddMonitor(uint32_t socket, EMonitorType kind);
  int ChangeMonitor(uint32_t socket, EMonitorType kind);
  // The socket's monitor thread posts kDeadlineEvent once, `ms` from now.
  void SetMonitorDeadline(uint32_t socket, uint32_t ms);
  // Stops watching the socket.
  void RemoveMonitor(uint32_t socket);
  // Stops watching and closes the socket once no monitor thread looks at it
  // any more, so its number cannot be reused under a watching thread.
  void RemoveMonitorAndClose(uint32_t socket, uint32_t linger, uint8_t *rest = nullptr,
                             uint32_t restLength = 0);
  void WakeAllMonitorThreads(bool stop);

  // For tests and diagnostics.
  uint32_t GetMonitorThreadCount();
  uint32_t GetConnectionCount();  // server thread only

  // Called on the server thread.
  void RunServerThread(CVsConnectionServerThread *thread);
  CVsConnectionSocketCloseThread *GetCloseThread() { return m_pCloseThread; }
  DWORD GetServerThreadId() const { return m_nServerThreadId.load(); }

 private:
  friend class CVsConnectionMonitorThread;
  void Post(STVsConnectionMessage *message);
  void FreeUnposted(STVsConnectionMessage *message);
  void HandleRequest(STVsConnectionMessage *message);
  // One handler per request kind.
  void HandleListen(STVsConnectionMessage *message);
  void HandleConnect(STVsConnectionMessage *message);
  void HandleWaitData(STVsConnectionMessage *message);
  void HandleClose(STVsConnectionMessage *message);
  void HandleWriteTo(STVsConnectionMessage *message);
  void HandleWrite(STVsConnectionMessage *message);
  void HandleAdoptSocket(STVsConnectionMessage *message);
  void HandleCheckSendReady(STVsConnectionMessage *message);
  void HandleListenPackets(STVsConnectionMessage *message);
  void HandleSocketEvent(uint32_t socket, uint32_t event, uint32_t error);
  void HandleListenEvent(uint32_t socket, uint32_t event);
  void FailRequest(STVsConnectionMessage *message, uint32_t socket);
  static STConnectionServerConnectionInfo *NewRecord(const STVsConnectionMessage *message, uint32_t socket);
  void CloseConnection(STConnectionServerConnectionInfo *info, uint32_t linger, bool closeSocket = true);
  STConnectionServerConnectionInfo *FindById(uint32_t id);
  STConnectionServerConnectionInfo *FindBySocket(uint32_t socket);
  void EnterRecord(STConnectionServerConnectionInfo *info);
  void AfterWrite(STConnectionServerConnectionInfo *info);
  void DebugLine(const char *text, uint32_t id, int64_t socket = -1);
  CVsConnectionMonitorThread *StartMonitorThread();

  std::atomic<DWORD> m_nServerThreadId{0};
  CVsLock m_cLock;
  int m_nPriority = 0;
  uint32_t m_nTableSize = 5003;
  std::atomic<uint32_t> m_nConnectionIdCounter{0};
  std::vector<CVsConnectionMonitorThread *> m_cMonitorThreads;  // under m_cLock
  CVsConnectionServerThread *m_pThread = nullptr;
  CVsEvent m_cReadyEvent;

  // Server thread only.
  std::unordered_map<uint32_t, uint32_t> m_cSocketToId;
  std::unordered_map<uint32_t, STConnectionServerConnectionInfo *> m_cConnections;
  std::unordered_map<uint32_t, CVsConnectionMonitorThread *> m_cSocketMonitor;
  uint8_t *m_pDatagramBuffer = nullptr;
  CVsConnectionSocketCloseThread *m_pCloseThread = nullptr;
};

// Watches its share of the server's sockets with epoll and posts one socket
// event per ready socket; a socket is armed for one report at a time and
// armed again (by the server's thread, without waking this one) once the
// server has handled its event.
class CVsConnectionMonitorThread : public CVsLock, public CVsThread {
 public:
  explicit CVsConnectionMonitorThread(CVsConnectionServer *server);
  ~CVsConnectionMonitorThread() override;
  bool IsValid() const { return m_nEpoll >= 0 && m_cWake.IsValid(); }

  void WakeUp() { m_cWake.Signal(); }
  // The server has handled the event posted for this socket.
  void PostComplete(uint32_t socket);

  // Queued by the server thread; applied in order at the next pass.
  void QueueAdd(uint32_t socket, CVsConnectionServer::EMonitorType kind);
  void QueueChange(uint32_t socket, CVsConnectionServer::EMonitorType kind);
  // due: on the clock of VsGetClockTick.
  void QueueDeadline(uint32_t socket, uint64_t due);
  void QueueRemove(uint32_t socket, bool close, uint32_t linger, uint8_t *rest, uint32_t restLength);
  uint32_t GetAssignedCount() const { return m_nAssigned; }  // server thread

  void OnRun() override;

  LONG Reference() override { return CVsThread::Reference(); }
  LONG Unreference() override { return CVsThread::Unreference(); }

 private:
  struct STMonitorSocketInfo {
    uint32_t nSocket;
    CVsConnectionServer::EMonitorType eKind;
    bool bInFlight;
    uint64_t nDue;  // 0: no deadline
  };
  struct PendingOp {
    enum { eAdd, eChange, eRemove, eDeadline } op;
    uint32_t socket;
    CVsConnectionServer::EMonitorType kind;
    bool close;
    uint32_t linger;
    uint8_t *rest;
    uint32_t restLength;
    uint64_t due;
  };
  void ApplyPending();  // own lock held
  // Arms the socket for its kind's next report (own lock held).
  void Arm(const STMonitorSocketInfo &s, bool added);

  CVsWakeSignal m_cWake;
  int m_nEpoll = -1;
  std::unordered_map<uint32_t, STMonitorSocketInfo> m_cSockets;
  std::deque<PendingOp> m_cPending;
  CVsConnectionServer *m_pServer;
  uint32_t m_nAssigned = 0;
};

// Closes sockets off the server thread; a lingering close first sends what
// the connection still had queued, then shuts the sending side down, then
// closes without a reset.
class CVsConnectionSocketCloseThread : public CVsLock, public CVsQueueThread {
 public:
  CVsConnectionSocketCloseThread() = default;
  ~CVsConnectionSocketCloseThread() override;

  // rest: bytes still to send (array new, taken over); linger in milliseconds
  // bounds how long they may take.
  void AddClose(uint32_t socket, uint32_t linger, uint8_t *rest = nullptr, uint32_t restLength = 0);
  bool OnThreadMessage(const tagMSG &msg) override;
  void Destroy();

  LONG Reference() override { return CVsThread::Reference(); }
  LONG Unreference() override { return CVsThread::Unreference(); }

  // The close itself, open to tests.
  static void CloseOne(uint32_t socket, uint32_t linger, const uint8_t *rest, uint32_t restLength);

 private:
  struct STCloseSocketInfo {
    uint32_t nSocket;
    uint32_t nLinger;
    uint8_t *pRest;
    uint32_t nRestLength;
  };
  std::deque<STCloseSocketInfo> m_cList;
};
