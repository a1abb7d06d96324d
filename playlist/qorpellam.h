// The playlist client: one TCP session with the playlist service, the play
// list it sends, the clips downloaded in chunks into the cache folder, clips
// handed to the audio manager and the user interface, and play reports.
//
// The session lives in qorpellam.cpp, the play list, cache and download in
// pellamcache.cpp, announcements, text ads and reports in pellamreports.cpp.
#pragma once

#include "interfaces/vsdeclare.h"
#include "foundation/vsmarshal.h"
#include "foundation/vsstring.h"
#include "foundation/vstimer.h"
#include "media/codecmodule/vscodec.h"
#include "nat/qorframedsession.h"
#include "net/vsconnection.h"
#include "playlist/qormarshalpellam.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

// The cache folder of the clips.
CVsString QorGetVoxCachePath();

// Where the client's bytes go. The default sends through the connection
// server; tests put a recording link in its place.
class IQorPellamLink {
 public:
  virtual ~IQorPellamLink() = default;
  virtual uint32_t NewConnectionId() = 0;
  virtual void Connect(uint32_t id, const CVsIPAddress &to, IVsConnectionSink *sink) = 0;
  virtual void Close(uint32_t id, uint32_t linger) = 0;
  // Queues bytes (data null: offers what is queued again); false when they
  // cannot be queued.
  virtual bool Send(uint32_t id, const uint8_t *data, uint32_t length) = 0;
  // Hands everything queued over before a close.
  virtual void Flush(uint32_t id) = 0;
  // Forgets queued bytes.
  virtual void Reset() = 0;
};

class CQorPellam : public CVsLifeTime,
                   public IVsTimerSink,
                   public IVsConnectionSink,
                   public IQorPellam,
                   private IQorFramedSessionOwner {
 public:
  IVsRegisterProxyDeclare *m_pRegisterChain = nullptr;
  VS_DECLARE_INTERFACE(CQorPellam, IVsReference)
  VS_DECLARE_INTERFACE(CQorPellam, IVsLifeTime)
  VS_DECLARE_INTERFACE(CQorPellam, IVsTimerSink)
  VS_DECLARE_INTERFACE(CQorPellam, IVsConnectionSink)
  VS_DECLARE_INTERFACE(CQorPellam, IQorPellam)

  static constexpr uint32_t kTickMs = 1900;
  static constexpr uint32_t kSilenceMs = 45000;
  static constexpr uint32_t kReconnectMs = 3600000;
  static constexpr uint32_t kPingMs = 30000;
  static constexpr uint32_t kDisconnectDelayMs = 5000;
  static constexpr uint32_t kReceiveMaximum = 92160;
  static constexpr uint32_t kSendMaximum = 500000;
  static constexpr uint32_t kSendChunk = 30720;
  static constexpr uint32_t kPort = 13840;
  static constexpr uint32_t kIdleChunk = 50000;
  static constexpr uint32_t kPacedMs = 2000;
  static constexpr uint32_t kFailuresBeforeGivingUp = 3;
  // The longest play list kept: further entries are ignored.
  static constexpr size_t kMaxPlayListEntries = 1000;
  // The most bytes of finished clips the cache folder holds; the oldest go
  // first to make room.
  static constexpr uint64_t kMaxCacheBytes = 64ull << 20;

  struct STPlayListEntry {
    STPlayListEntry();
    ~STPlayListEntry();
    // The ordering test: true when other goes before this entry.
    bool IsGreaterPriority(const STPlayListEntry &other) const;
    // Abandons the download: what was written is deleted, nothing counts as received.
    void FailedLoad();
    bool IsComplete() const { return dwReceived == 0xFFFFFFFFu; }

    _GUID tGroupID{};
    _GUID tFileID{};
    bool bStale = false;
    CVsString sFriendlyName;
    uint32_t dwType = 0;
    uint32_t dwFormat = 0;
    uint32_t dwSize = 0;
    uint32_t dwWeight = 0;
    uint32_t dwPlaysBegin = 0, dwPlaysDuring = 0, dwPlaysEnd = 0;
    uint32_t dwReceived = 0;
    bool bRequestOutstanding = false;
    // Failed too often in this play list: no longer requested.
    bool bGivenUp = false;
    _GUID tRequestID{};
    uint8_t *pFrame = nullptr;
    uint32_t dwFrameFill = 0;
    int nFile = -1;
    CVsString sPath;
    IVsAudioCodec *pDecoder = nullptr;
    uint32_t dwUnreportedBegin = 0, dwUnreportedDuring = 0, dwUnreportedEnd = 0;
    CVsString sMessageText, sMessageURL;
    uint32_t dwMessageDisplayTime = 0;
    uint32_t dwMessageFlags = 0;
  };

 public:
  CQorPellam();
  ~CQorPellam() override;

  HRESULT QueryInterface(const _GUID &iid, void **out) override { return CVsLifeTime::QueryInterface(iid, out); }
  ULONG AddRef() override { return CVsLifeTime::AddRef(); }
  ULONG Release() override { return CVsLifeTime::Release(); }
  LONG Reference() override { return CVsLifeTime::Reference(); }
  LONG Unreference() override { return CVsLifeTime::Unreference(); }
  LONG SelfDelete() override { return CVsLifeTime::SelfDelete(); }
  LONG DebugReference(const char *, int) override { return 0; }
  LONG DebugUnreference(const char *, int) override { return 0; }

  HRESULT Init(ELifeTimePhases phase) override;
  HRESULT Done(ELifeTimePhases phase) override;
  HRESULT NotifyTimeEvent(uint32_t id, TVsTimeoutReason reason) override;

  void OnListening(uint32_t) override {}
  void OnConnection(uint32_t id) override;
  void OnAccept(uint32_t, uint32_t, CVsIPAddress, uint32_t) override {}
  void OnDataArrived(uint32_t id, uint8_t *data, uint32_t length) override;
  void OnPacketArrivedFrom(uint32_t, CVsIPAddress, uint8_t *data, uint32_t) override { delete[] data; }
  void OnDataSendReady(uint32_t id) override;
  void OnClose(uint32_t id) override;
  void OnAdoptSocket(uint32_t, uint32_t) override {}

  // IQorPellam
  HRESULT NotifyReloadSettings() override;
  HRESULT NotifyKeepAliveDurationOkay(uint32_t) override { return S_OK; }
  HRESULT NotifyLinesActive(uint32_t count) override;
  HRESULT NotifyReportPlayed(_GUID file, uint32_t begin, uint32_t during, uint32_t end) override;
  HRESULT NotifyDisplayTextAd(_GUID file) override;

  // Seams for tests, set before phase 1 or on the component's thread.
  void SetClock(uint64_t (*clock)()) { m_pfnClock = clock; }
  // Free bytes for the cache folder; false when the query failed.
  void SetFreeSpaceQuery(std::function<bool(const char *, uint64_t &)> query) { m_fnFreeSpace = std::move(query); }
  // Replaces kMaxCacheBytes (tests use a small cache).
  void SetCacheLimit(uint64_t bytes) { m_qwCacheLimit = bytes; }
  // Resolves the host into server addresses.
  void SetResolver(std::function<void(const char *, std::vector<CVsIPAddress> &)> resolver) {
    m_fnResolve = std::move(resolver);
  }
  // Replaces the connection server (not owned).
  void SetLink(IQorPellamLink *link) { m_pLink = link; }
  void SetConnectionServer(CVsConnectionServer *server) { m_pServer = server; }
  // Peers without the registrar (not owned); phase 1 keeps them when set.
  void SetPeers(IQorAudioManager *audio, IQorSIPUI *ui) {
    m_pAudioManagerPeer = audio;
    m_pSIPUIPeer = ui;
    m_bPeersGiven = true;
  }
  // Without timers the test drives NotifyTimeEvent itself.
  void SetUseTimers(bool use) { m_bUseTimers = use; }

  // The component's own operations.
  void LoadSettings();
  void SaveSettings() {}
  void Close();
  // When the tick next has work: every kTickMs while a session is open or
  // being opened, at the hour's reconnect while one waits, else never.
  uint64_t NextTickDue(uint64_t now) const;
  void Rearm();
  // Closes the session and opens the next one when one is wanted.
  void CloseAndReconnect();
  void OnTick(uint32_t id);
  bool SendCommand(IVsMarshal &message);
  void OnParse();
  void CleanAll();
  void Destroy() {}
  void CleanPlayList();
  void UpdateCache(bool removeStale);
  void ContinueDownload();
  // Deletes the oldest finished clips until need more bytes fit the cache
  // limit; false when they cannot fit at all.
  bool MakeCacheRoom(const CVsString &folder, uint64_t need);
  void AnnounceReady(STPlayListEntry *entry);
  void ReportAllStats();

  // The INI fragment of a text ad for the message window.
  static std::string BuildTextAd(const STPlayListEntry &entry);
  // A URL the service may hand to the browser: http or https, no macro.
  static bool IsAcceptableAdURL(const char *url);
  // The setting key of a type 3 clip's plays left.
  static std::string AnnounceKey(const _GUID &file);

  // Read-only views for tests and diagnostics.
  uint32_t GetSessionState() const { return m_dwState; }
  uint32_t GetConnectionID() const { return m_dwConnection; }
  uint64_t GetReconnectStamp() const { return m_qwReconnectStamp; }
  const std::vector<STPlayListEntry *> &GetPlayList() const { return m_cPlayList; }
  CVsIPAddress GetCurrentServer() const { return m_cCurrentServer; }
  uint32_t GetReceiveBufferSize() const { return m_cBuffers.GetBufferSize(); }

 protected:
  void OnVersion(CQorMarshal_Pellam_Version &message);
  void OnDisconnect(CQorMarshal_Pellam_Disconnect &message);
  void OnServerToClientReady(CQorMarshal_Pellam_ServerToClient_Ready &message);
  void OnServerToClientNotifyPlayListBegin(CQorMarshal_Pellam_ServerToClient_NotifyPlayListBegin &message);
  void OnServerToClientNotifyPlayListEntry(CQorMarshal_Pellam_ServerToClient_NotifyPlayListEntry &message);
  void OnServerToClientNotifyPlayListEnd(CQorMarshal_Pellam_ServerToClient_NotifyPlayListEnd &message);
  void OnServerToClientNotifyVOXFileData(CQorMarshal_Pellam_ServerToClient_NotifyVOXFileData &message);
  // False for a class the client does not take.
  bool Dispatch(IVsMarshal *message);
  // The stream's frames, plain only: read while the connection is up and no
  // delayed close is pending.
  bool FramedSessionIsReading() override { return !m_bClosing && m_dwConnection && !m_qwCloseDue; }
  bool FramedSessionDispatch(IVsMarshal *message) override { return Dispatch(message); }
  void FramedSessionClose() override { Close(); }

  uint64_t Now() const { return m_pfnClock ? m_pfnClock() : VsGetClockTick(); }
  IQorPellamLink *Link();
  void Diagnostic(const char *text);
  void MoveToTail(STPlayListEntry *entry);
  void StoreChunk(STPlayListEntry *entry, const uint8_t *data, uint32_t length);
  void CompleteEntry(STPlayListEntry *entry);
  void EntryFailed(STPlayListEntry *entry);
  STPlayListEntry *FindEntry(const _GUID &file) const;

  IQorAudioManager *m_pAudioManagerPeer = nullptr;
  IQorSIPUI *m_pSIPUIPeer = nullptr;
  bool m_bPeersGiven = false;
  // The tick sleeps while no session is open or due.
  CVsSleepyTick m_tTick{kTickMs};
  bool m_bUseTimers = true;
  bool m_bClosing = false;
  bool m_bUse = false;
  bool m_bLoaded = false;
  CVsString m_sHost;
  std::vector<CVsIPAddress> m_cServers;
  // Position of the next attempt: the list's best server comes first.
  uint32_t m_dwServerIndex = 0;
  CVsIPAddress m_cCurrentServer;
  uint32_t m_dwConnection = 0;
  uint32_t m_dwState = 0;
  CVsSocketBuffer m_cBuffers{kReceiveMaximum, kSendMaximum};
  CVsNumberOccurranceTracker m_cSeen;
  // Frames the stream in m_cBuffers, numbers the frames sent and checks those
  // received against m_cSeen (set up in the constructor).
  CQorFramedSession m_cSession;
  uint64_t m_qwLastSend = 0;
  uint64_t m_qwLastReceive = 0;
  uint64_t m_qwReconnectStamp = 0;
  // A Disconnect asked for a delayed close: when it is due; 0 when none.
  uint64_t m_qwCloseDue = 0;
  uint32_t m_dwCloseTimer = 0;
  // Inside Close: a failed goodbye must not close again.
  bool m_bInClose = false;

  // Play list.
  std::vector<STPlayListEntry *> m_cPlayList;
  bool m_bPlayListComplete = false;
  uint32_t m_dwLinesActive = 0;
  uint64_t m_qwLastPacedRequest = 0;
  bool m_bAnyPacedRequest = false;
  uint32_t m_dwPlayBeginAdEveryNCalls = 0;
  uint32_t m_dwPlayEndAdEveryNCalls = 0;
  uint32_t m_dwPlayDuringAdAfterNSecondsIntoCall = 0;
  uint32_t m_dwPlayDuringAdEveryNSecondsAfterFirstPlay = 0;
  // Failed downloads per file id in the current play list.
  std::map<std::string, uint32_t> m_cFailures;

  uint64_t (*m_pfnClock)() = nullptr;
  std::function<bool(const char *, uint64_t &)> m_fnFreeSpace;
  uint64_t m_qwCacheLimit = kMaxCacheBytes;
  std::function<void(const char *, std::vector<CVsIPAddress> &)> m_fnResolve;
  IQorPellamLink *m_pLink = nullptr;
  IQorPellamLink *m_pServerLink = nullptr;
  CVsConnectionServer *m_pServer = nullptr;
};
