// One running phone per settings file: a lock on a file beside the registry
// file decides which start runs; a UNIX socket carries a later start's phone
// number to the running one. Only peers of the same user are talked to.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

class CQorSingleInstance {
 public:
  enum EResult { eFirst, eAlreadyRunning, eFailed };
  // Told on the listening thread of each hand-over text (which ends with the
  // NUL that came with it, if any). True when the text was taken: only then
  // does the sender get its receipt.
  typedef std::function<bool(const std::string &data)> THandler;

  // Largest hand-over accepted, and how long a peer may take to send it.
  static constexpr size_t kMaxMessage = 4096;
  static constexpr int kPeerTimeoutMs = 1000;

  // Lock file and abstract socket name; the defaults derive from the registry file.
  CQorSingleInstance(const std::string &lockPath, const std::string &socketName);
  CQorSingleInstance();
  ~CQorSingleInstance();

  // Takes the lock. With the lock held, also binds the socket. When the lock
  // file cannot be opened (a full or read-only home), the socket's name alone
  // is the lock.
  EResult Acquire();
  // Starts the thread that takes hand-overs; only after Acquire gave eFirst.
  bool StartListening(THandler handler);
  // Stops listening and lets go of the lock.
  void Release();

  // A second start: sends the text (a NUL is added) to the running instance and
  // waits up to timeoutMs for its receipt. False when no instance of this user
  // answered.
  bool Send(const std::string &text, int timeoutMs);

  const std::string &GetLockPath() const { return m_lockPath; }
  static std::string DefaultLockPath();
  static std::string DefaultSocketName();

  CQorSingleInstance(const CQorSingleInstance &) = delete;
  CQorSingleInstance &operator=(const CQorSingleInstance &) = delete;

 private:
  EResult AcquireBySocket();
  void Listen();
  void TakeOne(int fd);

  std::string m_lockPath;
  std::string m_socketName;
  int m_lockFd = -1;
  int m_listenFd = -1;
  int m_wake[2] = {-1, -1};
  THandler m_handler;
  std::thread m_thread;
};

// The user id of the peer of a connected UNIX socket; false when unknown.
bool QorPeerUser(int fd, uid_t &uid);
