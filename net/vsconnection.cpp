/*
 * Runs one server thread that owns every connection record and does all socket work asked for by
 * owners, who post heap-allocated requests to it with PostThreadMessage; HandleRequest dispatches
 * each one and frees it. Monitor threads watch the sockets with one-shot epoll, post read, write,
 * connect, accept, close and deadline events to the server thread, and re-arm a socket only after
 * the server has handled its event and called PostComplete. No socket is closed while a poll may
 * still look at it: removal is queued to the monitor, and the close itself, with an optional
 * linger that first sends leftover bytes, runs on a separate close thread. Start blocks until the
 * server thread has created its queue, started the close thread and published its id. Stop clears
 * that id under the same lock Post uses, so each request is either queued before WM_QUIT or freed
 * by the poster.
 */
#include "net/vsconnection.h"

#include "foundation/vserror.h"
#include "foundation/vssystem.h"
#include "net/vsnetmodule.h"
#include "portability/syscalls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace {

// The message number is registered once, on the first call; Start calls this before the server
// thread exists so both sides compare against the same value.
UINT ServerMessage() {
  static const UINT number = RegisterWindowMessage("CVsConnectionServer Class");
  return number;
}

// Shared by Post and Stop: reading the server thread id and posting happen under it, so Stop's
// clearing of the id and its WM_QUIT cannot fall between another thread's check and its post.
std::mutex &PostLock() {
  static std::mutex lock;
  return lock;
}

// A fresh request of one kind for one connection; the caller fills the rest.
STVsConnectionMessage *NewRequest(uint32_t type, uint32_t id) {
  auto *m = new STVsConnectionMessage;
  m->nType = type;
  m->nConnectionId = id;
  return m;
}

}  // namespace

// The server's own thread: its body is the server's message loop.
class CVsConnectionServerThread : public CVsThread {
 public:
  explicit CVsConnectionServerThread(CVsConnectionServer *server) : m_pServer(server) {}
  void OnRun() override { m_pServer->RunServerThread(this); }

 private:
  CVsConnectionServer *m_pServer;
};

// ---- Stream buffers fed to the server ------------------------------------------

bool CVsSocketBuffer::ExternalAsyncSend(CVsConnectionServer &server, uint32_t id, const void *data,
                                        uint32_t length, uint32_t chunk) {
  // No queue yet and nothing to add: there is nothing to send. With data, the bytes are appended
  // to this buffer's queue (MakeRoom grows it up to m_nSendMaximum) and the server is asked to
  // check readiness; without data, at most chunk bytes from the front of the queue go to the
  // server as one Write.
  if (!m_pSend && (!data || length == 0))
    return true;
  if (data && length) {
    if (!MakeRoom(Queue{m_pSend, m_nQueued, m_nSendCapacity, m_nSendOffset}, length, m_nSendMaximum)) {
      CVsString prefix;
      prefix.Format("CVsSocketBuffer::ExternalAsyncSend(...) failed - HUGE BUFFER -  ConnectionID=%u", id);
      HugeBuffer(prefix, m_nSendCapacity, length, m_nSendOffset, m_nQueued);
      return false;
    }
    memcpy(m_pSend + m_nSendOffset + m_nQueued, data, length);
    m_nQueued += length;
    server.CheckSendReady(id);
    return true;
  }
  if (m_nQueued == 0)
    return true;
  // Example: 5000 queued and chunk 1400 give k = 1400, leaving 3600 and another CheckSendReady; a
  // chunk of 0 makes k 0, which is raised to 1 so progress is still made.
  uint32_t k = m_nQueued < chunk ? m_nQueued : chunk;
  if (k == 0)
    k = 1;
  uint8_t *copy = new (std::nothrow) uint8_t[k];
  if (!copy)
    return false;
  memcpy(copy, m_pSend + m_nSendOffset, k);
  // Write takes ownership of copy; the buffer is freed with its request whether or not the server
  // thread ever handles it.
  server.Write(id, copy, k);
  // The k bytes now owned by the request leave this queue, so the same bytes are never handed over
  // twice.
  SendConsumeBuffer(k);
  if (m_nQueued)
    server.CheckSendReady(id);
  return true;
}

// Hands the whole queue to the server in one Write, unlike ExternalAsyncSend's chunked path.
bool CVsSocketBuffer::ExternalFlushSend(CVsConnectionServer &server, uint32_t id) {
  if (m_nQueued == 0)
    return true;
  uint32_t k = m_nQueued;
  uint8_t *copy = new (std::nothrow) uint8_t[k];
  if (!copy)
    return false;
  memcpy(copy, m_pSend + m_nSendOffset, k);
  server.Write(id, copy, k);
  SendConsumeBuffer(k);
  if (m_nQueued)
    server.CheckSendReady(id);
  return true;
}

// ---- CVsConnectionServer -------------------------------------------------------

CVsConnectionServer::CVsConnectionServer(uint32_t tableSize) {
  // The ready event must exist before Start resets and waits on it.
  m_cReadyEvent.Create();
  Init(tableSize);
}

CVsConnectionServer::~CVsConnectionServer() { Stop(); }

// A server thread id of 0 means no thread accepts requests: Post then frees them itself.
void CVsConnectionServer::Init(uint32_t tableSize) {
  m_nServerThreadId = 0;
  m_nPriority = 0;
  m_nTableSize = tableSize;
  m_nConnectionIdCounter = 0;
}

// Ids count up from 1; HandleRequest skips any request with id 0, so 0 never names a connection.
uint32_t CVsConnectionServer::GetUnusedConnectionID() { return ++m_nConnectionIdCounter; }

// A negative socket leaves the SOCKET part out of the line; nothing is written unless the error
// sink is loaded.
void CVsConnectionServer::DebugLine(const char *text, uint32_t id, int64_t socket) {
  if (!g_bHasLoadedErrorSink)
    return;
  CVsString line;
  if (socket >= 0)
    line.Format("%s%u SOCKET=%lld", text, id, static_cast<long long>(socket));
  else
    line.Format("%s%u", text, id);
  VsOutputDebug(line, nullptr, 0);
}

bool CVsConnectionServer::Start(int priority) {
  if (g_bHasLoadedErrorSink)
    VsOutputDebug("Socket server is starting", nullptr, 0);
  if (m_pThread)
    return false;
  // Registers the message number before the server thread starts comparing against it.
  ServerMessage();
  m_nPriority = priority;
  HANDLE ready = m_cReadyEvent.GetHandle();
  // Reset first so the wait below returns only on this thread's SetEvent, not on one left from an
  // earlier run.
  ResetEvent(ready);
  m_pThread = new CVsConnectionServerThread(this);
  // A thread that fails to start is released and Start reports failure with m_pThread back at
  // null.
  if (!m_pThread->Start(0, priority)) {
    m_pThread->Unreference();
    m_pThread = nullptr;
    return false;
  }
  // Blocks until RunServerThread has published its thread id, so requests posted after Start
  // returns reach the queue.
  m_cReadyEvent.Wait(INFINITE);
  return true;
}

// A second Stop, or one without Start, does nothing.
void CVsConnectionServer::Stop() {
  if (!m_pThread)
    return;
  DWORD id;
  {
    std::lock_guard<std::mutex> guard(PostLock());
    // After this exchange Post sees 0 and frees requests itself; WM_QUIT is posted under the same
    // lock so it comes after every request that was posted.
    id = m_nServerThreadId.exchange(0);
    if (id)
      PostThreadMessage(id, WM_QUIT, 0, 0);
  }
  // Waits without limit for the message loop to end and the cleanup after it to finish.
  m_pThread->Stop(INFINITE);
  m_pThread->Unreference();
  m_pThread = nullptr;
}

void CVsConnectionServer::RunServerThread(CVsConnectionServerThread *) {
  if (g_bHasLoadedErrorSink)
    VsOutputDebug("CONNECTION SERVER THREAD RUNNING", nullptr, 0);
  MSG msg;
  // Creates this thread's message queue before its id is published, so a PostThreadMessage to that
  // id cannot fail for want of a queue.
  PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE);
  // Sized for the largest datagram; FD_READ receives into it with the same length.
  m_pDatagramBuffer = new uint8_t[65536];
  // Started before the id is published, so every handler that queues a close finds m_pCloseThread
  // set.
  m_pCloseThread = new CVsConnectionSocketCloseThread();
  m_pCloseThread->Start(INFINITE, m_nPriority);
  // Published only now, when the queue, buffer and close thread all exist; SetEvent then releases
  // Start.
  m_nServerThreadId = GetCurrentThreadId();
  SetEvent(m_cReadyEvent.GetHandle());

  const UINT request = ServerMessage();
  // GetMessage returns 0 for WM_QUIT and -1 on error; either ends the loop.
  while (GetMessage(&msg, nullptr, 0, 0) > 0) {
    try {
      if (msg.message == request) {
        // lParam carries the request pointer; HandleRequest frees the request on every path.
        HandleRequest(reinterpret_cast<STVsConnectionMessage *>(msg.lParam));
      } else if (msg.message == VS_WM_SOCKET_EVENT || msg.message == VS_WM_LISTEN_EVENT) {
        // wParam is the socket, the low half of lParam the event, and the high half an error code
        // passed only to socket events.
        uint32_t socket = static_cast<uint32_t>(msg.wParam);
        uint32_t event = static_cast<uint32_t>(msg.lParam) & 0xFFFFu;
        if (msg.message == VS_WM_SOCKET_EVENT)
          HandleSocketEvent(socket, event, (static_cast<uint32_t>(msg.lParam) >> 16) & 0xFFFFu);
        else
          HandleListenEvent(socket, event);
        // Re-arms the socket on its monitor; a handler that removed the socket also erased its
        // entry, so a closed or adopted socket is not armed again.
        auto it = m_cSocketMonitor.find(socket);
        if (it != m_cSocketMonitor.end())
          it->second->PostComplete(socket);
      } else {
        TranslateMessage(&msg);
        DispatchMessage(&msg);
      }
    } catch (...) {
      if (g_bHasLoadedErrorSink)
        VsOutputDebug("FATAL: FATAL EXCEPTION CAUGHT ON CVsConnectionServer 2001", nullptr, 0);
    }
  }

  // Stop the monitor threads; each hands the sockets it was still asked to
  // close to the close thread on its way out.
  WakeAllMonitorThreads(true);
  // With the monitors gone, CloseConnection below finds no monitor entry and hands each socket
  // straight to the close thread.
  m_cSocketMonitor.clear();
  // The records are collected first because CloseConnection erases from m_cConnections while the
  // loop would still be walking it.
  std::vector<STConnectionServerConnectionInfo *> open;
  for (auto &entry : m_cConnections)
    open.push_back(entry.second);
  for (STConnectionServerConnectionInfo *info : open) {
    DebugLine("Socket closed because thread close - ID=", info->nConnectionId);
    // Linger 0: queued bytes are not sent, and each sink hears OnClose.
    CloseConnection(info, 0);
  }
  // Requests that reached the queue before the stop are answered like
  // requests posted too late.
  while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) {
    // Any other message left in the queue is dropped.
    if (msg.message == request)
      FreeUnposted(reinterpret_cast<STVsConnectionMessage *>(msg.lParam));
  }
  // Stopped only after every close has been queued; Destroy then closes whatever the close thread
  // had not reached, without linger.
  m_pCloseThread->Stop(INFINITE);
  m_pCloseThread->Destroy();
  m_pCloseThread->Unreference();
  m_pCloseThread = nullptr;
  delete[] m_pDatagramBuffer;
  m_pDatagramBuffer = nullptr;
  // The records themselves were deleted by CloseConnection; only the map entries remain to clear.
  m_cSocketToId.clear();
  m_cConnections.clear();
}

// Locked because StartMonitorThread and WakeAllMonitorThreads change the list that this reads,
// possibly from another thread.
uint32_t CVsConnectionServer::GetMonitorThreadCount() {
  CVsSafeLock guard(&m_cLock);
  return static_cast<uint32_t>(m_cMonitorThreads.size());
}

uint32_t CVsConnectionServer::GetConnectionCount() { return static_cast<uint32_t>(m_cConnections.size()); }

// ---- Requests ------------------------------------------------------------------

void CVsConnectionServer::Post(STVsConnectionMessage *message) {
  // The sink is referenced before posting so it outlives the queued request; HandleRequest or
  // FreeUnposted drops this reference.
  if (message->pSink)
    message->pSink->Reference();
  {
    std::lock_guard<std::mutex> guard(PostLock());
    DWORD id = m_nServerThreadId.load();
    // Posted only while a server thread id is published; a failed post falls through to
    // FreeUnposted.
    if (id && PostThreadMessage(id, ServerMessage(), 0, reinterpret_cast<LPARAM>(message)))
      return;
  }
  // The request never reached the server thread, so it is released here on the caller's thread.
  FreeUnposted(message);
}

// Frees a request no server thread will handle, in the same way HandleRequest would.
void CVsConnectionServer::FreeUnposted(STVsConnectionMessage *message) {
  // A WAIT_DATA socket belongs to its request until a record takes it, so an unposted one is
  // closed here.
  if (message->nSocket != CVsSocket::kNoSocket && message->nType == VS_CONFIG_CONNECTION_MESSAGE_WAIT_DATA)
    ::close(static_cast<int>(message->nSocket));
  if (message->pSink) {
    // OnClose tells the owner the request will never run; the Unreference balances Post's
    // Reference.
    message->pSink->OnClose(message->nConnectionId);
    message->pSink->Unreference();
  }
  delete[] message->pData;
  delete message;
}

// A null sink drops the request without any callback.
void CVsConnectionServer::Listen(uint32_t id, const CVsIPAddress &local, IVsConnectionSink *sink,
                                 bool handOverAccepted) {
  if (!sink)
    return;
  auto *m = NewRequest(VS_CONFIG_CONNECTION_MESSAGE_LISTEN, id);
  m->cAddress = local;
  m->pSink = sink;
  m->bHandOverAccepted = handOverAccepted;
  Post(m);
}

void CVsConnectionServer::Connect(uint32_t id, const CVsIPAddress &target, IVsConnectionSink *sink) {
  if (!sink)
    return;
  auto *m = NewRequest(VS_CONFIG_CONNECTION_MESSAGE_CONNECT, id);
  m->cAddress = target;
  m->pSink = sink;
  Post(m);
}

// The socket passes to the request: it ends up in a record, or is closed by HandleRequest or
// FreeUnposted.
void CVsConnectionServer::WaitData(uint32_t socket, uint32_t id, IVsConnectionSink *sink) {
  if (!sink)
    return;
  auto *m = NewRequest(VS_CONFIG_CONNECTION_MESSAGE_WAIT_DATA, id);
  m->nSocket = socket;
  m->pSink = sink;
  Post(m);
}

// Close carries no sink; a request for an id with no record is simply discarded. The linger is in
// milliseconds, as CloseOne counts it.
void CVsConnectionServer::Close(uint32_t id, uint32_t linger) {
  auto *m = NewRequest(VS_CONFIG_CONNECTION_MESSAGE_CLOSE, id);
  m->nLinger = linger;
  Post(m);
}

// Takes ownership of data; a null or empty buffer is freed here and nothing is posted.
void CVsConnectionServer::WriteTo(uint32_t id, const CVsIPAddress &target, uint8_t *data, uint32_t length) {
  if (!data || length == 0) {
    delete[] data;
    return;
  }
  auto *m = NewRequest(VS_CONFIG_CONNECTION_MESSAGE_WRITE_TO, id);
  m->cSecondAddress = target;
  m->pData = data;
  m->nLength = length;
  Post(m);
}

void CVsConnectionServer::Write(uint32_t id, uint8_t *data, uint32_t length) {
  if (!data || length == 0) {
    delete[] data;
    return;
  }
  auto *m = NewRequest(VS_CONFIG_CONNECTION_MESSAGE_WRITE, id);
  m->pData = data;
  m->nLength = length;
  Post(m);
}

void CVsConnectionServer::AdoptSocket(uint32_t id) {
  auto *m = NewRequest(VS_CONFIG_CONNECTION_MESSAGE_ADOPT_SOCKET, id);
  Post(m);
}

void CVsConnectionServer::CheckSendReady(uint32_t id) {
  auto *m = NewRequest(VS_CONFIG_CONNECTION_MESSAGE_CHECK_SEND_READY, id);
  Post(m);
}

// The peer travels as the second address; HandleListenPackets connects to it only for this request
// type.
void CVsConnectionServer::ListenPacketsConnect(uint32_t id, const CVsIPAddress &local,
                                               IVsConnectionSink *sink, const CVsIPAddress &peer) {
  if (!sink)
    return;
  auto *m = NewRequest(VS_CONFIG_CONNECTION_MESSAGE_LISTEN_PACKETS_CONNECT, id);
  m->cAddress = local;
  m->cSecondAddress = peer;
  m->pSink = sink;
  m->bDatagramRequest = true;
  Post(m);
}

void CVsConnectionServer::ListenPackets(uint32_t id, const CVsIPAddress &local, IVsConnectionSink *sink) {
  if (!sink)
    return;
  auto *m = NewRequest(VS_CONFIG_CONNECTION_MESSAGE_LISTEN_PACKETS, id);
  m->cAddress = local;
  m->pSink = sink;
  m->bDatagramRequest = true;
  Post(m);
}

// ---- Server thread: records ------------------------------------------------------

STConnectionServerConnectionInfo *CVsConnectionServer::FindById(uint32_t id) {
  auto it = m_cConnections.find(id);
  return it == m_cConnections.end() ? nullptr : it->second;
}

// Two lookups, socket to id and id to record; null when either entry is missing.
STConnectionServerConnectionInfo *CVsConnectionServer::FindBySocket(uint32_t socket) {
  auto it = m_cSocketToId.find(socket);
  return it == m_cSocketToId.end() ? nullptr : FindById(it->second);
}

// The record takes its own sink reference, dropped in CloseConnection; the request's reference is
// dropped separately by HandleRequest. An id or socket already in the maps is overwritten.
void CVsConnectionServer::EnterRecord(STConnectionServerConnectionInfo *info) {
  if (info->pSink)
    info->pSink->Reference();
  m_cSocketToId[info->nSocket] = info->nConnectionId;
  m_cConnections[info->nConnectionId] = info;
}

// A record of the request's connection on the socket, not yet entered.
STConnectionServerConnectionInfo *CVsConnectionServer::NewRecord(const STVsConnectionMessage *m,
                                                                  uint32_t socket) {
  // The sink pointer is shared without a reference here; EnterRecord takes one when the record is
  // entered.
  auto *info = new STConnectionServerConnectionInfo;
  info->nSocket = socket;
  info->nConnectionId = m->nConnectionId;
  info->pSink = m->pSink;
  return info;
}

// A socket that could not be bound, on the error stack for the owner.
static void NoteBindFailure(const CVsIPAddress &address) {
  CVsString text("FATAL: Failed to bind to ");
  text += address.GetHost(true);
  VsNewErrorStackElement(true, E_FAIL, text, 7, VsGetCVsNetModule(), nullptr, 0);
}

// A socket already opened goes to the close thread and the sink hears OnClose; the request itself
// is freed later by HandleRequest.
void CVsConnectionServer::FailRequest(STVsConnectionMessage *message, uint32_t socket) {
  if (socket != CVsSocket::kNoSocket)
    m_pCloseThread->AddClose(socket, 0);
  if (message->pSink)
    message->pSink->OnClose(message->nConnectionId);
}

void CVsConnectionServer::CloseConnection(STConnectionServerConnectionInfo *info, uint32_t linger,
                                          bool closeSocket) {
  // For a stream closed with a linger, queued bytes are copied so the close thread can send them
  // before shutting down; if the copy cannot be allocated they are dropped and the close goes
  // ahead.
  uint8_t *rest = nullptr;
  uint32_t restLength = 0;
  if (closeSocket && linger != 0 && !info->bDatagram && info->cBuffers.GetSendSize() != 0) {
    restLength = info->cBuffers.GetSendSize();
    rest = new (std::nothrow) uint8_t[restLength];
    if (rest)
      memcpy(rest, info->cBuffers.GetSendData(), restLength);
    else
      restLength = 0;
  }
  if (closeSocket)
    RemoveMonitorAndClose(info->nSocket, info->bDatagram ? 0 : linger, rest, restLength);
  else
    RemoveMonitor(info->nSocket);
  // Erased only while the entry still names this connection, since a reused socket number may
  // already belong to another record.
  auto s = m_cSocketToId.find(info->nSocket);
  if (s != m_cSocketToId.end() && s->second == info->nConnectionId)
    m_cSocketToId.erase(s);
  m_cConnections.erase(info->nConnectionId);
  // A sink already told (peer closed) is not told twice.
  if (info->pSink && !info->bOwnerToldClosed)
    info->pSink->OnClose(info->nConnectionId);
  info->cBuffers.CleanBuffers();
  if (info->pSink)
    info->pSink->Unreference();
  // info is gone: no caller may touch it after this call.
  delete info;
}

// A peer-closed stream is watched for writing only, so no further reads are reported for it.
void CVsConnectionServer::AfterWrite(STConnectionServerConnectionInfo *info) {
  // Bytes the socket did not take are sent when it becomes writable again.
  if (info->cBuffers.GetSendSize() != 0)
    ChangeMonitor(info->nSocket, info->bOwnerToldClosed ? eWriteOnly : eReadWrite);
}

// One request of the owner, on the server thread; the request is freed here
// whatever became of it.
void CVsConnectionServer::HandleRequest(STVsConnectionMessage *m) {
  // A request with id 0 runs no handler but is still freed below. Handlers take what they keep out
  // of the request, as HandleWaitData does with the socket, so the cleanup here frees only what
  // remains.
  if (m->nConnectionId != 0) {
    switch (m->nType) {
      case VS_CONFIG_CONNECTION_MESSAGE_LISTEN:
        HandleListen(m);
        break;
      case VS_CONFIG_CONNECTION_MESSAGE_CONNECT:
        HandleConnect(m);
        break;
      case VS_CONFIG_CONNECTION_MESSAGE_WAIT_DATA:
        HandleWaitData(m);
        break;
      case VS_CONFIG_CONNECTION_MESSAGE_CLOSE:
        HandleClose(m);
        break;
      case VS_CONFIG_CONNECTION_MESSAGE_WRITE_TO:
        HandleWriteTo(m);
        break;
      case VS_CONFIG_CONNECTION_MESSAGE_WRITE:
        HandleWrite(m);
        break;
      case VS_CONFIG_CONNECTION_MESSAGE_ADOPT_SOCKET:
        HandleAdoptSocket(m);
        break;
      case VS_CONFIG_CONNECTION_MESSAGE_CHECK_SEND_READY:
        HandleCheckSendReady(m);
        break;
      case VS_CONFIG_CONNECTION_MESSAGE_LISTEN_PACKETS_CONNECT:
      case VS_CONFIG_CONNECTION_MESSAGE_LISTEN_PACKETS:
        HandleListenPackets(m);
        break;
      default:
        break;
    }
  }
  // Releases the reference Post took; the record, when one was entered, holds its own.
  if (m->pSink)
    m->pSink->Unreference();
  delete[] m->pData;
  // A WAIT_DATA socket no record took, because the sink was null or the request went unhandled, is
  // closed here.
  if (m->nSocket != CVsSocket::kNoSocket && m->nType == VS_CONFIG_CONNECTION_MESSAGE_WAIT_DATA)
    ::close(static_cast<int>(m->nSocket));
  delete m;
}

// A stream listener at the request's address.
void CVsConnectionServer::HandleListen(STVsConnectionMessage *m) {
  if (!m->pSink)
    return;
  CVsSocket socket;
  // A bind failure is put on the error stack, and FailRequest closes the socket and tells the
  // sink.
  if (!socket.OpenTcpListener(m->cAddress)) {
    NoteBindFailure(m->cAddress);
    FailRequest(m, socket);
    return;
  }
  STConnectionServerConnectionInfo *info = NewRecord(m, socket);
  info->bHandOverAccepted = m->bHandOverAccepted;
  info->bListening = true;
  // Monitored before the record is entered; both run on this thread, and events arrive through the
  // same queue, so none can be handled in between.
  AddMonitor(socket, eListening);
  EnterRecord(info);
  m->pSink->OnListening(m->nConnectionId);
}

// A stream connecting to the request's address; watched until it is connected.
void CVsConnectionServer::HandleConnect(STVsConnectionMessage *m) {
  if (!m->pSink)
    return;
  CVsSocket socket;
  if (!socket.Create(CVsSocket::eStream)) {
    DebugLine("VS_CONFIG_CONNECTION_MESSAGE_CONNECT - Create(...) failed - ID=", m->nConnectionId);
    FailRequest(m, CVsSocket::kNoSocket);
    return;
  }
  // Non-blocking, so connect returns EINPROGRESS instead of holding up the server thread.
  socket.SetBlocking(false);
  // Connect before watching: an unconnected stream polls as writable.
  if (::connect(socket.Fd(), m->cAddress.GetSockAddr(), CVsIPAddress::kSockAddrSize) != 0 &&
      errno != EINPROGRESS) {
    DebugLine("VS_CONFIG_CONNECTION_MESSAGE_CONNECT - connect(...) failed - ID=", m->nConnectionId);
    FailRequest(m, socket);
    return;
  }
  STConnectionServerConnectionInfo *info = NewRecord(m, socket);
  // While connecting, reads and send checks are ignored and writes only queue; FD_CONNECT arms the
  // socket for writing if bytes are waiting.
  info->bConnecting = true;
  AddMonitor(socket, eConnecting);
  EnterRecord(info);
}

// A socket the owner hands in, watched for data; the record takes it from
// the request.
void CVsConnectionServer::HandleWaitData(STVsConnectionMessage *m) {
  // Without a sink or socket nothing is recorded; HandleRequest then closes any socket still in
  // the request.
  if (!m->pSink || m->nSocket == CVsSocket::kNoSocket)
    return;
  STConnectionServerConnectionInfo *info = NewRecord(m, m->nSocket);
  // Cleared so HandleRequest does not close the socket the record now owns.
  m->nSocket = CVsSocket::kNoSocket;
  AddMonitor(info->nSocket, eReadWrite);
  EnterRecord(info);
}

// The owner closes: a stream with a linger first sends what it can of its
// queue.
void CVsConnectionServer::HandleClose(STVsConnectionMessage *m) {
  STConnectionServerConnectionInfo *info = FindById(m->nConnectionId);
  if (!info)
    return;
  // A stream with a linger tries once to send its queue now; whatever stays queued is handed to
  // the close thread by CloseConnection. The error stack is purged because a failure here changes
  // nothing.
  if (!info->bDatagram && !info->bListening && m->nLinger != 0) {
    CVsSocket socket(info->nSocket);
    info->cBuffers.AsyncSend(socket, nullptr, 0);
    VsPurgeErrorStack();
  }
  DebugLine("VS_CONFIG_CONNECTION_MESSAGE_CLOSE - ID=", m->nConnectionId);
  // Datagram sockets always close at once: a linger only matters for stream bytes.
  CloseConnection(info, info->bDatagram ? 0 : m->nLinger);
}

// One datagram to the request's address.
void CVsConnectionServer::HandleWriteTo(STVsConnectionMessage *m) {
  STConnectionServerConnectionInfo *info = FindById(m->nConnectionId);
  // Only datagram records send to an address; anything else is silently dropped.
  if (!info || !info->bDatagram || !m->pData || m->nLength == 0)
    return;
  CVsSocket socket(info->nSocket);
  // One datagram that cannot go (no route, too big, refused) is
  // dropped; the socket stays the owner's.
  if (!socket.SendTo(m->pData, m->nLength, m->cSecondAddress))
    DebugLine("VS_CONFIG_CONNECTION_MESSAGE_WRITE_TO - SendTo(...) failed - ID=", m->nConnectionId);
}

// Bytes to the peer: one datagram on a connected datagram socket, or onto a
// stream's send queue.
void CVsConnectionServer::HandleWrite(STVsConnectionMessage *m) {
  STConnectionServerConnectionInfo *info = FindById(m->nConnectionId);
  if (!info || !m->pData || m->nLength == 0 || info->bListening)
    return;
  CVsSocket socket(info->nSocket);
  // A datagram goes out whole or not at all; the byte count is not looked at.
  if (info->bDatagram) {
    uint32_t sent = 0;
    if (!socket.AsyncSend(m->pData, m->nLength, sent)) {
      DebugLine("VS_CONFIG_CONNECTION_MESSAGE_WRITE - UDP - AsyncSend(...) failed - ID=", m->nConnectionId);
      int e = WSAGetLastError();
      // Only a socket without a peer can never send; other failures
      // lose this one datagram.
      if (e == WSAEDESTADDRREQ || e == WSAENOTCONN)
        CloseConnection(info, 0);
    }
    return;
  }
  // On a stream the write joins the record's queue; any failure ends the connection with no
  // linger.
  uint32_t sent = 0;
  if (!info->cBuffers.AsyncSend(socket, m->pData, m->nLength, &sent)) {
    DebugLine("VS_CONFIG_CONNECTION_MESSAGE_WRITE - AsyncSend(...) failed - ID=", m->nConnectionId,
              info->nSocket);
    CloseConnection(info, 0);
    return;
  }
  // Marks that bytes moved, so the next time the queue empties the owner hears OnDataSendReady.
  if (sent)
    info->bSentSinceReady = true;
  // While connecting the queued bytes wait; FD_CONNECT arms for writing once the connection is up.
  if (!info->bConnecting)
    AfterWrite(info);
}

// The owner takes the socket back, blocking again: the record goes without
// closing it, and the sink is told which socket it now owns.
void CVsConnectionServer::HandleAdoptSocket(STVsConnectionMessage *m) {
  STConnectionServerConnectionInfo *info = FindById(m->nConnectionId);
  if (!info)
    return;
  // The sink is referenced and the id and socket copied because CloseConnection drops the record's
  // reference and deletes the record. The sink hears OnClose there, unless already told, before
  // OnAdoptSocket.
  IVsConnectionSink *sink = info->pSink;
  uint32_t socket = info->nSocket;
  uint32_t id = info->nConnectionId;
  if (sink)
    sink->Reference();
  // The socket is handed back blocking; CloseConnection with closeSocket false only stops watching
  // it and leaves it open.
  CVsSocket(socket).SetBlocking(true);
  CloseConnection(info, 0, false);
  if (sink) {
    sink->OnAdoptSocket(id, socket);
    sink->Unreference();
  }
}

// Sends what a stream's queue holds; once it is empty after sending, the
// owner hears it may send again. A datagram socket is always ready.
void CVsConnectionServer::HandleCheckSendReady(STVsConnectionMessage *m) {
  STConnectionServerConnectionInfo *info = FindById(m->nConnectionId);
  if (!info || info->bListening)
    return;
  // A datagram record reports readiness at once, unless its owner was already told it closed.
  if (info->bDatagram) {
    if (info->pSink && !info->bOwnerToldClosed)
      info->pSink->OnDataSendReady(info->nConnectionId);
    return;
  }
  CVsSocket socket(info->nSocket);
  uint32_t sent = 0;
  if (!info->cBuffers.AsyncSend(socket, nullptr, 0, &sent)) {
    DebugLine("VS_CONFIG_CONNECTION_MESSAGE_CHECK_SEND_READY - AsyncSend(...) failed - ID=",
              m->nConnectionId, info->nSocket);
    CloseConnection(info, 0);
    return;
  }
  if (sent)
    info->bSentSinceReady = true;
  // OnDataSendReady comes only when bytes moved since the last report: two checks on an empty
  // queue with nothing sent produce no callback.
  if (info->cBuffers.IsSendReady()) {
    if (info->bSentSinceReady && info->pSink && !info->bOwnerToldClosed) {
      info->bSentSinceReady = false;
      info->pSink->OnDataSendReady(info->nConnectionId);
    }
  } else if (!info->bConnecting) {
    // Bytes still queued: the socket is armed for writing so FD_WRITE continues the sending.
    AfterWrite(info);
  }
}

// A datagram socket at the request's address, connected to its second
// address when the request asks for that.
void CVsConnectionServer::HandleListenPackets(STVsConnectionMessage *m) {
  // A missing sink drops the request; HandleRequest then frees it.
  if (!m->pSink)
    return;
  CVsSocket socket;
  if (!socket.OpenUdpUnicast(m->cAddress)) {
    NoteBindFailure(m->cAddress);
    FailRequest(m, CVsSocket::kNoSocket);
    return;
  }
  // A would-block from connecting the datagram socket still counts as success; any other failure
  // closes the socket.
  if (m->nType == VS_CONFIG_CONNECTION_MESSAGE_LISTEN_PACKETS_CONNECT &&
      !socket.Connect(m->cSecondAddress) && WSAGetLastError() != WSAEWOULDBLOCK) {
    FailRequest(m, socket);
    return;
  }
  STConnectionServerConnectionInfo *info = NewRecord(m, socket);
  info->bDatagram = true;
  info->bHandOverAccepted = m->bHandOverAccepted;
  // Watched for input only: datagram writes go straight to the socket and never wait on the
  // monitor.
  AddMonitor(socket, eReadable);
  EnterRecord(info);
  m->pSink->OnListening(m->nConnectionId);
}

// ---- Server thread: socket events ------------------------------------------------

static bool StillReady(uint32_t socket, short events) {
  // The monitor's report is a queued message and may be stale by now; a zero-timeout poll checks
  // readiness again, and POLLNVAL means the descriptor is no longer open.
  pollfd p{static_cast<int>(socket), events, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLNVAL) == 0;
}

void CVsConnectionServer::HandleSocketEvent(uint32_t socket, uint32_t event, uint32_t error) {
  // Events for sockets with no record, or a record without a sink, are ignored; the loop still
  // calls PostComplete for the socket.
  STConnectionServerConnectionInfo *info = FindBySocket(socket);
  if (!info || !info->pSink)
    return;
  CVsSocket s(socket);
  switch (event) {
    case FD_READ: {
      // Peer-closed, listening and connecting records take no reads.
      if (info->bOwnerToldClosed || info->bListening || info->bConnecting)
        return;
      if (info->bDatagram) {
        // A read that would wait answers what the readiness check would.
        uint32_t received = 0;
        CVsIPAddress sender;
        // MSG_DONTWAIT keeps a spurious readiness report from blocking the server thread.
        if (!s.RecvFrom(m_pDatagramBuffer, 65536, received, sender, MSG_DONTWAIT)) {
          if (WSAGetLastError() == WSAEWOULDBLOCK) {
            VsPurgeErrorStack();
            return;
          }
          // A pending error of the socket (ICMP) is read and the socket kept.
          DebugLine("FD_READ - cSocket.RecvFrom(...) failed for ID=", info->nConnectionId);
          VsPurgeErrorStack();
          return;
        }
        // An empty datagram is dropped without telling the sink.
        if (received == 0)
          return;
        // The copy is one byte longer with a trailing zero; the length given to the sink excludes
        // that byte.
        uint8_t *copy = new uint8_t[received + 1];
        memcpy(copy, m_pDatagramBuffer, received);
        copy[received] = 0;
        info->pSink->OnPacketArrivedFrom(info->nConnectionId, sender, copy, received);
        return;
      }
      // A stream whose input is no longer waiting is left until the next report.
      if (!StillReady(socket, POLLIN))
        return;
      // The buffer is emptied after each delivery, so before is normally 0. Example: 0 before and
      // 1200 after delivers 1200 bytes; 0 after as well means the read found end of stream.
      uint32_t before = info->cBuffers.GetBufferSize();
      if (!info->cBuffers.AsyncRecv(s)) {
        DebugLine("FD_READ - m_cSocketBuffer.AsyncRecv(...) failed for ID=", info->nConnectionId);
        CloseConnection(info, 0);
        return;
      }
      uint32_t unread = info->cBuffers.GetBufferSize();
      if (unread == before) {
        // The peer has closed its sending side: the connection is over for
        // the owner, and OnClose is the last it hears of it. Writes it
        // posted before it saw that still go out during a short grace; then
        // the record ends by itself (earlier on the owner's Close, a socket
        // error or the server's stop), and what is still queued goes to the
        // close thread.
        DebugLine("FD_READ - peer closed - ID=", info->nConnectionId);
        info->bOwnerToldClosed = true;
        // With nothing queued only errors are still watched; otherwise writing continues so the
        // queue can drain during the grace time.
        ChangeMonitor(socket, info->cBuffers.IsSendReady() ? eConnected : eWriteOnly);
        // When the grace time passes the monitor posts kDeadlineEvent for this socket.
        SetMonitorDeadline(socket, kPeerClosedGraceMs);
        info->pSink->OnClose(info->nConnectionId);
        return;
      }
      // Everything unread goes to the sink in one copy and leaves the buffer.
      uint8_t *copy = new uint8_t[unread];
      memcpy(copy, info->cBuffers.GetBuffer(), unread);
      info->cBuffers.ConsumeBuffer(unread);
      info->pSink->OnDataArrived(info->nConnectionId, copy, unread);
      return;
    }
    case FD_WRITE: {
      if (info->bDatagram || info->bListening || info->bConnecting)
        return;
      // An empty queue reports readiness right away; this path does not look at bSentSinceReady.
      if (info->cBuffers.IsSendReady()) {
        if (!info->bOwnerToldClosed)
          info->pSink->OnDataSendReady(info->nConnectionId);
        return;
      }
      uint32_t sent = 0;
      // Sends more of the queue; a failure closes the connection with no linger.
      if (!info->cBuffers.AsyncSend(s, nullptr, 0, &sent)) {
        DebugLine("FD_WRITE - m_cSocketBuffer.AsyncSend(...) failed for ID=", info->nConnectionId);
        CloseConnection(info, 0);
        return;
      }
      if (sent)
        info->bSentSinceReady = true;
      if (info->cBuffers.IsSendReady()) {
        if (!info->bOwnerToldClosed) {
          info->bSentSinceReady = false;
          info->pSink->OnDataSendReady(info->nConnectionId);
        }
      } else {
        // Bytes remain: the socket is armed for writing again.
        AfterWrite(info);
      }
      return;
    }
    case FD_CONNECT: {
      if (!info->bConnecting)
        return;
      // The error argument comes from the high half of the event message, which the monitor
      // threads leave 0, so SO_ERROR is what decides.
      int soError = 0;
      socklen_t len = sizeof(soError);
      getsockopt(static_cast<int>(socket), SOL_SOCKET, SO_ERROR, &soError, &len);
      if (error != 0 || soError != 0) {
        // Refused or unreachable: the owner hears only that it is over.
        DebugLine("FD_CONNECT - ID=", info->nConnectionId);
        CloseConnection(info, 0);
        return;
      }
      sockaddr_in peer{};
      socklen_t peerLen = sizeof(peer);
      // A writable report can come before the connection completes; with no peer yet the socket is
      // watched for it again.
      if (getpeername(static_cast<int>(socket), reinterpret_cast<sockaddr *>(&peer), &peerLen) != 0) {
        ChangeMonitor(socket, eConnecting);  // still under way
        return;
      }
      info->bConnecting = false;
      info->pSink->OnConnection(info->nConnectionId);
      // Readable only when nothing is queued, otherwise read and write so the queued bytes go out.
      ChangeMonitor(socket, info->cBuffers.IsSendReady() ? eReadable : eReadWrite);
      return;
    }
    // Monitors post this for POLLERR on write-only or connected sockets.
    case FD_CLOSE:
      DebugLine("FD_CLOSE - ID=", info->nConnectionId);
      CloseConnection(info, 0);
      return;
    // Deadline events matter only for peer-closed streams; any other record ignores them.
    case kDeadlineEvent:
      if (!info->bOwnerToldClosed)
        return;
      DebugLine("Peer-closed stream ends - ID=", info->nConnectionId);
      // One last send attempt here; CloseConnection then hands the rest to the close thread with
      // kPeerClosedLingerMs, and does not repeat OnClose.
      info->cBuffers.AsyncSend(s, nullptr, 0);
      VsPurgeErrorStack();
      CloseConnection(info, kPeerClosedLingerMs);
      return;
    default:
      return;
  }
}

// Only listening records take these events.
void CVsConnectionServer::HandleListenEvent(uint32_t socket, uint32_t event) {
  STConnectionServerConnectionInfo *info = FindBySocket(socket);
  if (!info || !info->pSink || !info->bListening)
    return;
  if (event == FD_ACCEPT) {
    CVsSocket listener(socket), accepted;
    CVsIPAddress peer;
    // A failed accept leaves the listener as it was.
    if (!listener.Accept(accepted, peer)) {
      VsPurgeErrorStack();
      return;
    }
    // Handed over: the accepted socket goes to the sink blocking, with connection id 0, and the
    // server keeps no record of it.
    if (info->bHandOverAccepted) {
      accepted.SetBlocking(true);
      info->pSink->OnAccept(0, info->nConnectionId, peer, accepted);
      return;
    }
    // Kept: a new record with a fresh id shares the listener's sink, which learns the id and gets
    // no socket.
    auto *record = new (std::nothrow) STConnectionServerConnectionInfo;
    if (!record) {
      // Without a record the accepted socket is closed and the sink hears nothing.
      m_pCloseThread->AddClose(accepted, 0);
      return;
    }
    record->nSocket = accepted;
    record->nConnectionId = GetUnusedConnectionID();
    record->pSink = info->pSink;
    AddMonitor(accepted, eReadable);
    EnterRecord(record);
    info->pSink->OnAccept(record->nConnectionId, info->nConnectionId, peer, CVsSocket::kNoSocket);
  } else if (event == FD_CLOSE) {
    // A listener with an error or hang-up and no pending connection ends here.
    DebugLine("ACCEPT - FD_CLOSE - ID=", info->nConnectionId);
    CloseConnection(info, 0);
  }
}

// ---- Monitor bookkeeping (server thread) -----------------------------------------

CVsConnectionMonitorThread *CVsConnectionServer::StartMonitorThread() {
  // A thread whose epoll set or wake signal failed, or that will not start, is dropped and null
  // returned.
  auto *monitor = new CVsConnectionMonitorThread(this);
  if (!monitor->IsValid() || !monitor->Start(INFINITE, m_nPriority)) {
    monitor->Unreference();
    return nullptr;
  }
  // Listed under m_cLock because GetMonitorThreadCount and WakeAllMonitorThreads read the list.
  CVsSafeLock guard(&m_cLock);
  m_cMonitorThreads.push_back(monitor);
  return monitor;
}

// Every watched socket is made non-blocking. The least loaded monitor below kSocketsPerMonitor is
// chosen, the earlier one on ties: counts 3, 1, 1 choose the second. When all are full a new
// thread is started; if that fails the socket is not watched.
int CVsConnectionServer::AddMonitor(uint32_t socket, EMonitorType kind) {
  if (socket == CVsSocket::kNoSocket)
    return 0;
  CVsSocket(socket).SetBlocking(false);
  CVsConnectionMonitorThread *chosen = nullptr;
  {
    CVsSafeLock guard(&m_cLock);
    for (CVsConnectionMonitorThread *monitor : m_cMonitorThreads)
      if (monitor->GetAssignedCount() < kSocketsPerMonitor &&
          (!chosen || monitor->GetAssignedCount() < chosen->GetAssignedCount()))
        chosen = monitor;
  }
  if (!chosen)
    chosen = StartMonitorThread();
  if (!chosen)
    return 0;
  // QueueAdd raises the chosen thread's count at once, so the next AddMonitor already sees this
  // socket.
  m_cSocketMonitor[socket] = chosen;
  chosen->QueueAdd(socket, kind);
  return 0;
}

// A socket with no monitor entry is left as it is.
int CVsConnectionServer::ChangeMonitor(uint32_t socket, EMonitorType kind) {
  auto it = m_cSocketMonitor.find(socket);
  if (it != m_cSocketMonitor.end())
    it->second->QueueChange(socket, kind);
  return 0;
}

// The deadline is stored as an absolute clock tick.
void CVsConnectionServer::SetMonitorDeadline(uint32_t socket, uint32_t ms) {
  auto it = m_cSocketMonitor.find(socket);
  if (it != m_cSocketMonitor.end())
    it->second->QueueDeadline(socket, VsGetClockTick() + ms);
}

// Stops watching without closing; the entry goes at once, so a later PostComplete for this socket
// finds nothing.
void CVsConnectionServer::RemoveMonitor(uint32_t socket) {
  auto it = m_cSocketMonitor.find(socket);
  if (it == m_cSocketMonitor.end())
    return;
  it->second->QueueRemove(socket, false, 0, nullptr, 0);
  m_cSocketMonitor.erase(it);
}

void CVsConnectionServer::RemoveMonitorAndClose(uint32_t socket, uint32_t linger, uint8_t *rest,
                                                uint32_t restLength) {
  if (socket == CVsSocket::kNoSocket) {
    delete[] rest;
    return;
  }
  // With no monitor, nothing polls the socket and the close thread may take it directly; otherwise
  // the monitor passes it on after removing it from epoll. Either way rest goes with it.
  auto it = m_cSocketMonitor.find(socket);
  if (it == m_cSocketMonitor.end()) {
    m_pCloseThread->AddClose(socket, linger, rest, restLength);
    return;
  }
  it->second->QueueRemove(socket, true, linger, rest, restLength);
  m_cSocketMonitor.erase(it);
}

// The list is copied under the lock and the threads signalled outside it, since waiting for a
// thread to stop while holding m_cLock is not needed.
void CVsConnectionServer::WakeAllMonitorThreads(bool stop) {
  std::vector<CVsConnectionMonitorThread *> monitors;
  {
    CVsSafeLock guard(&m_cLock);
    monitors = m_cMonitorThreads;
    if (stop)
      m_cMonitorThreads.clear();
  }
  // Each stopping thread applies its pending operations on the way out, handing queued closes to
  // the close thread.
  for (CVsConnectionMonitorThread *monitor : monitors) {
    if (stop)
      monitor->InternalSignalExitThread();
    monitor->WakeUp();
    if (stop) {
      monitor->Stop(INFINITE);
      monitor->Unreference();
    }
  }
}

// ---- CVsConnectionMonitorThread ----------------------------------------------------

namespace {
// The wake signal's tag among the sockets' reports.
const uint32_t kWakeTag = CVsSocket::kNoSocket;
}  // namespace

// The wake signal is registered under kWakeTag so OnRun can tell it from socket reports.
CVsConnectionMonitorThread::CVsConnectionMonitorThread(CVsConnectionServer *server)
    : m_pServer(server) {
  m_nEpoll = epoll_create1(EPOLL_CLOEXEC);
  if (m_nEpoll >= 0 && m_cWake.IsValid()) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u32 = kWakeTag;
    epoll_ctl(m_nEpoll, EPOLL_CTL_ADD, m_cWake.Fd(), &e);
  }
}

// Operations never applied still own their leftover buffers, which are freed here.
CVsConnectionMonitorThread::~CVsConnectionMonitorThread() {
  for (PendingOp &op : m_cPending)
    delete[] op.rest;
  if (m_nEpoll >= 0)
    ::close(m_nEpoll);
}

// Maps the kind to epoll events; eConnected asks for none, yet epoll still reports errors and
// hang-ups for it.
void CVsConnectionMonitorThread::Arm(const STMonitorSocketInfo &s, bool added) {
  epoll_event e{};
  switch (s.eKind) {
    case CVsConnectionServer::eReadable: e.events = EPOLLIN; break;
    case CVsConnectionServer::eReadWrite: e.events = EPOLLIN | EPOLLOUT; break;
    case CVsConnectionServer::eListening: e.events = EPOLLIN; break;
    case CVsConnectionServer::eConnecting: e.events = EPOLLOUT; break;
    case CVsConnectionServer::eConnected: e.events = 0; break;  // errors and hang-ups only
    case CVsConnectionServer::eWriteOnly: e.events = EPOLLOUT; break;
  }
  // One-shot: after a single report the socket stays silent until armed again.
  e.events |= EPOLLONESHOT;
  e.data.u32 = s.nSocket;
  const int fd = static_cast<int>(s.nSocket);
  // A first arm adds the descriptor; if that fails, or on a re-arm, it is modified, and added
  // after all when epoll no longer knows it (ENOENT).
  if (added && epoll_ctl(m_nEpoll, EPOLL_CTL_ADD, fd, &e) == 0)
    return;
  // A descriptor closed behind our back is not watched: it has nothing to report.
  if (epoll_ctl(m_nEpoll, EPOLL_CTL_MOD, fd, &e) != 0 && errno == ENOENT)
    epoll_ctl(m_nEpoll, EPOLL_CTL_ADD, fd, &e);
}

// Called on the server thread once it has handled a posted event. The socket is re-armed with its
// current kind, which the monitor may have changed when it posted.
void CVsConnectionMonitorThread::PostComplete(uint32_t socket) {
  bool wake = false;
  {
    CVsSafeLock guard(this);
    auto it = m_cSockets.find(socket);
    if (it != m_cSockets.end() && it->second.bInFlight) {
      it->second.bInFlight = false;
      Arm(it->second, false);
      // Only a deadline makes this thread look again before the next report.
      wake = it->second.nDue != 0;
    }
  }
  if (wake)
    WakeUp();
}

// Counted now, although the epoll add happens later on the monitor thread.
void CVsConnectionMonitorThread::QueueAdd(uint32_t socket, CVsConnectionServer::EMonitorType kind) {
  CVsSafeLock guard(this);
  m_cPending.push_back(PendingOp{PendingOp::eAdd, socket, kind, false, 0, nullptr, 0, 0});
  ++m_nAssigned;
  WakeUp();
}

void CVsConnectionMonitorThread::QueueChange(uint32_t socket, CVsConnectionServer::EMonitorType kind) {
  CVsSafeLock guard(this);
  m_cPending.push_back(PendingOp{PendingOp::eChange, socket, kind, false, 0, nullptr, 0, 0});
  WakeUp();
}

// The kind in a deadline operation is not used.
void CVsConnectionMonitorThread::QueueDeadline(uint32_t socket, uint64_t due) {
  CVsSafeLock guard(this);
  m_cPending.push_back(
      PendingOp{PendingOp::eDeadline, socket, CVsConnectionServer::eReadable, false, 0, nullptr, 0, due});
  WakeUp();
}

// The count drops at once; the leftover buffer now belongs to the operation.
void CVsConnectionMonitorThread::QueueRemove(uint32_t socket, bool close, uint32_t linger, uint8_t *rest,
                                             uint32_t restLength) {
  CVsSafeLock guard(this);
  m_cPending.push_back(PendingOp{PendingOp::eRemove, socket, CVsConnectionServer::eReadable, close, linger,
                                 rest, restLength, 0});
  if (m_nAssigned)
    --m_nAssigned;
  WakeUp();
}

// Runs on the monitor thread under its lock, in the order the operations were queued.
void CVsConnectionMonitorThread::ApplyPending() {
  while (!m_cPending.empty()) {
    PendingOp op = m_cPending.front();
    m_cPending.pop_front();
    switch (op.op) {
      case PendingOp::eAdd: {
        // A socket number added again replaces any old entry, with no deadline and nothing in
        // flight.
        STMonitorSocketInfo &s = m_cSockets[op.socket];
        s = STMonitorSocketInfo{op.socket, op.kind, false, 0};
        Arm(s, true);
        break;
      }
      case PendingOp::eDeadline: {
        auto it = m_cSockets.find(op.socket);
        if (it != m_cSockets.end())
          it->second.nDue = op.due;
        break;
      }
      case PendingOp::eChange: {
        auto it = m_cSockets.find(op.socket);
        if (it != m_cSockets.end()) {
          // While an event is in flight only the kind changes; PostComplete arms it later.
          it->second.eKind = op.kind;
          if (!it->second.bInFlight)
            Arm(it->second, false);
        }
        break;
      }
      case PendingOp::eRemove:
        // Removed from epoll only if it was watched here.
        if (m_cSockets.erase(op.socket))
          epoll_ctl(m_nEpoll, EPOLL_CTL_DEL, static_cast<int>(op.socket), nullptr);
        // Only now, with no poll looking at it, may the number be closed.
        if (op.close) {
          // Without a close thread the socket is closed here at once, with no linger.
          CVsConnectionSocketCloseThread *closer = m_pServer->GetCloseThread();
          if (closer)
            closer->AddClose(op.socket, op.linger, op.rest, op.restLength);
          else {
            ::close(static_cast<int>(op.socket));
            delete[] op.rest;
          }
        } else {
          delete[] op.rest;
        }
        break;
    }
  }
}

void CVsConnectionMonitorThread::OnRun() {
  // Up to 64 reports per wait; the rest stay pending for the next wait.
  std::vector<epoll_event> ready(64);
  bool woken = false;
  for (;;) {
    // Every change is announced by the wake signal, taken before the
    // changes are looked at, so without a deadline the thread sleeps until
    // something happens.
    m_cWake.Consume(woken);
    woken = false;
    // -1 waits for ever; otherwise the nearest deadline in milliseconds, capped at INT_MAX.
    // Deadlines at now+250 and now+900 give 250; one already past gives 0.
    int timeout = -1;
    {
      CVsSafeLock guard(this);
      ApplyPending();
      // Exit is checked after pending operations are applied, so removals queued before the stop
      // are carried out.
      if (IsThreadExitSignalled())
        break;
      uint64_t now = VsGetClockTick();
      for (auto &entry : m_cSockets) {
        const STMonitorSocketInfo &s = entry.second;
        if (s.bInFlight || s.nDue == 0)
          continue;
        uint64_t left = std::min<uint64_t>(s.nDue > now ? s.nDue - now : 0, INT_MAX);
        if (timeout < 0 || left < uint64_t(timeout))
          timeout = static_cast<int>(left);
      }
    }
    // Waits without the lock, so the server thread can queue operations meanwhile.
    int n = epoll_wait(m_nEpoll, ready.data(), static_cast<int>(ready.size()), timeout);
    // A failed wait, such as one interrupted by a signal, starts the round again.
    if (n < 0)
      continue;
    // Read once per round; once Stop has cleared it to 0 nothing is posted and reported sockets
    // are simply re-armed.
    DWORD server = m_pServer->GetServerThreadId();
    CVsSafeLock guard(this);
    for (int i = 0; i < n; ++i) {
      if (ready[i].data.u32 == kWakeTag) {
        woken = true;
        continue;
      }
      auto it = m_cSockets.find(ready[i].data.u32);
      // Reports for removed or in-flight sockets are skipped.
      if (it == m_cSockets.end() || it->second.bInFlight)
        continue;
      // The epoll bits are the poll bits.
      const short r = static_cast<short>(ready[i].events & (EPOLLIN | EPOLLOUT | EPOLLERR | EPOLLHUP));
      STMonitorSocketInfo &s = it->second;
      WPARAM w = s.nSocket;
      bool posted = false;
      // A post counts only if it succeeded; a failed one leaves the socket to be re-armed below.
      auto post = [&](UINT message, uint32_t event) {
        if (server && PostThreadMessage(server, message, w, static_cast<LPARAM>(event)))
          posted = true;
      };
      switch (s.eKind) {
        case CVsConnectionServer::eReadable:
          if (r & (POLLIN | POLLERR | POLLHUP))
            post(VS_WM_SOCKET_EVENT, FD_READ);
          break;
        case CVsConnectionServer::eReadWrite:
          if (r & (POLLIN | POLLERR | POLLHUP))
            post(VS_WM_SOCKET_EVENT, FD_READ);
          if (r & POLLOUT) {
            post(VS_WM_SOCKET_EVENT, FD_WRITE);
            // After a write report the kind falls back to readable; AfterWrite asks for writing
            // again if bytes remain.
            s.eKind = CVsConnectionServer::eReadable;
          }
          break;
        case CVsConnectionServer::eListening:
          // Input on a listener means a connection to accept; an error or hang-up alone ends the
          // listener.
          if (r & POLLIN)
            post(VS_WM_LISTEN_EVENT, FD_ACCEPT);
          else if (r & (POLLERR | POLLHUP))
            post(VS_WM_LISTEN_EVENT, FD_CLOSE);
          break;
        case CVsConnectionServer::eConnecting:
          if (r & (POLLOUT | POLLERR | POLLHUP)) {
            post(VS_WM_SOCKET_EVENT, FD_CONNECT);
            // After the connect report only errors are watched until the server's FD_CONNECT
            // handling chooses the next kind.
            s.eKind = CVsConnectionServer::eConnected;
          }
          break;
        case CVsConnectionServer::eWriteOnly:
          if (r & POLLOUT) {
            post(VS_WM_SOCKET_EVENT, FD_WRITE);
            // After a write report only errors are watched; AfterWrite asks for write-only again
            // if the queue still holds bytes.
            s.eKind = CVsConnectionServer::eConnected;
          } else if (r & POLLERR) {
            post(VS_WM_SOCKET_EVENT, FD_CLOSE);
          }
          break;
        case CVsConnectionServer::eConnected:
          // A connected socket with no wanted events ends only on an error.
          if (r & POLLERR)
            post(VS_WM_SOCKET_EVENT, FD_CLOSE);
          break;
      }
      // Not armed again until the server has handled what was posted.
      if (posted)
        s.bInFlight = true;
      else
        Arm(s, false);
    }
    // Deadlines that have passed, for sockets with nothing else in flight.
    uint64_t now = VsGetClockTick();
    // A posted deadline is cleared, so it fires once; if the post fails it stays due and is tried
    // again next round with a zero timeout.
    for (auto &entry : m_cSockets) {
      STMonitorSocketInfo &s = entry.second;
      if (s.bInFlight || s.nDue == 0 || s.nDue > now)
        continue;
      if (server && PostThreadMessage(server, VS_WM_SOCKET_EVENT, s.nSocket,
                                      static_cast<LPARAM>(CVsConnectionServer::kDeadlineEvent))) {
        // Cleared on posting; the server's PostComplete then re-arms the socket.
        s.nDue = 0;
        s.bInFlight = true;
      }
    }
  }
  // Operations queued while stopping, such as closes from the server's shutdown, are still
  // applied.
  CVsSafeLock guard(this);
  ApplyPending();
}

// ---- CVsConnectionSocketCloseThread -------------------------------------------------

CVsConnectionSocketCloseThread::~CVsConnectionSocketCloseThread() { Destroy(); }

// Takes ownership of rest; a missing socket only frees it.
void CVsConnectionSocketCloseThread::AddClose(uint32_t socket, uint32_t linger, uint8_t *rest,
                                              uint32_t restLength) {
  if (socket == CVsSocket::kNoSocket) {
    delete[] rest;
    return;
  }
  {
    CVsSafeLock guard(this);
    m_cList.push_back(STCloseSocketInfo{socket, linger, rest, restLength});
  }
  // A post that fails means the thread is not running: the whole list is closed right away,
  // without linger.
  if (!PostMessage(WM_USER, 0, 0)) {
    // Not running (any more): close here rather than leak the descriptor.
    Destroy();
  }
}

// Only WM_USER is handled here; any other message is left to the caller.
bool CVsConnectionSocketCloseThread::OnThreadMessage(const tagMSG &msg) {
  if (msg.message != WM_USER)
    return false;
  // Items are taken one at a time and the lock released for CloseOne, which may block for up to
  // the linger time while others queue more closes.
  for (;;) {
    STCloseSocketInfo item;
    {
      CVsSafeLock guard(this);
      if (m_cList.empty())
        break;
      item = m_cList.front();
      m_cList.pop_front();
    }
    CloseOne(item.nSocket, item.nLinger, item.pRest, item.nRestLength);
    delete[] item.pRest;
  }
  return true;
}

// Example: linger 2000 ms and 10000 bytes left, the socket taking 6000 and then would-block: poll
// waits up to the time left, the rest is sent if room appears, and when the deadline passes it
// stops, shuts, drains and closes.
void CVsConnectionSocketCloseThread::CloseOne(uint32_t socket, uint32_t linger, const uint8_t *rest,
                                              uint32_t restLength) {
  int fd = static_cast<int>(socket);
  if (linger != 0) {
    // An orderly end: what is still queued goes first (within the linger
    // time, in milliseconds), then the sending side is shut, then a plain
    // close. A zero linger time would reset the connection and drop bytes.
    uint64_t deadline = VsGetClockTick() + linger;
    uint32_t done = 0;
    // Stops when all bytes are out, on a hard error, or at the deadline; an interrupted send is
    // retried at once.
    while (done < restLength) {
      ssize_t n = ::send(fd, rest + done, restLength - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        done += static_cast<uint32_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        break;
      uint64_t now = VsGetClockTick();
      if (now >= deadline)
        break;
      pollfd p{fd, POLLOUT, 0};
      // Waits only for the time still left before the deadline.
      poll(&p, 1, static_cast<int>(deadline - now));
    }
    ::shutdown(fd, SHUT_WR);
    // Unread input would turn the close into a reset; it is of no use now.
    char sink[4096];
    // Reads until nothing is waiting, without blocking.
    while (::recv(fd, sink, sizeof(sink), MSG_DONTWAIT) > 0) {
    }
  }
  ::close(fd);
}

// Closes every listed socket at once without linger and frees its bytes; runs from the destructor
// and when AddClose cannot post, under the lock that OnThreadMessage also takes.
void CVsConnectionSocketCloseThread::Destroy() {
  CVsSafeLock guard(this);
  for (STCloseSocketInfo &item : m_cList) {
    ::close(static_cast<int>(item.nSocket));
    delete[] item.pRest;
  }
  m_cList.clear();
}
