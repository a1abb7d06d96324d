// The play list of the playlist client, its cache folder and the chunked
// download that decodes u-law or GSM into 16-bit PCM files.
#include "settings/qorsettings.h"
#include "foundation/vsfile.h"
#include "foundation/vspath.h"
#include "foundation/vssystem.h"
#include "media/codecmodule/g711.h"
#include "playlist/qorpellam.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Gives the sort rank that IsGreaterPriority compares: the lower rank is listed earlier, so type 3
// comes first, then type 1, then type 2. Other types get 0, but the entry handler only admits
// types 1 to 3.
uint32_t Rank(uint32_t type) {
  switch (type) {
    case 3:
      return 1;
    case 1:
      return 2;
    case 2:
      return 3;
    default:
      return 0;
  }
}

// Writes every byte or fails.
bool WriteAll(int fd, const uint8_t *data, size_t length) {
  // An interrupted write is retried. A zero-byte write counts as a failure, so the loop cannot
  // spin without making progress.
  while (length) {
    ssize_t n = write(fd, data, length);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    data += n;
    length -= size_t(n);
  }
  return true;
}

CVsString GuidText(const _GUID &g) { return CVsString(g); }

// The bytes a clip takes in the cache: 16-bit samples of its whole frames.
uint64_t DecodedSize(const CQorPellam::STPlayListEntry &e) {
  // Format 0 has one byte per sample, so its size doubles. Any other format is read as 33-byte
  // frames of 160 samples, or 320 bytes each, and a trailing partial frame is not counted.
  // Example: dwSize 100 gives 3 frames, so 960 bytes.
  return e.dwFormat == 0 ? uint64_t(e.dwSize) * 2 : uint64_t(e.dwSize / 33) * 320;
}

// "*.vox" names only: the name is a listed file, joined with "/" and never
// re-normalised, so it cannot lead out of the folder.
CVsString InFolder(const CVsString &folder, const CVsString &name) {
  CVsString path(folder);
  path += "/";
  path += name;
  return path;
}

// Compares the suffix without regard to case. A string shorter than the suffix never matches.
bool EndsWith(const CVsString &s, const char *tail) {
  size_t n = strlen(tail);
  size_t l = size_t(s.GetLength());
  return l >= n && strcasecmp(s.SafeGetStr() + (l - n), tail) == 0;
}

}  // namespace

// Uses the executable's directory when the special folder lookup returns nothing. The result is
// normalised, so the mixed separators in the suffix are folded by VsNormalizePath.
CVsString QorGetVoxCachePath() {
  CVsString base = VsGetSpecialFolderLocation(0x1C);
  if (base.IsEmpty()) {
    CVsString exe;
    if (VsGetExeDirectory(exe))
      base = exe;
  }
  base += "\\Ondrel Networks, Inc.\\Pellam Cache";
  return VsNormalizePath(base);
}

// ---- Entries -----------------------------------------------------------------------

CQorPellam::STPlayListEntry::STPlayListEntry() = default;

// An entry destroyed in the middle of a download (file still open, not complete) goes through
// FailedLoad, which deletes its partial file. FailedLoad sets nFile to -1, so the close below only
// runs for a file that is still open.
CQorPellam::STPlayListEntry::~STPlayListEntry() {
  if (!IsComplete() && nFile >= 0)
    FailedLoad();
  if (pDecoder)
    pDecoder->Unreference();
  pDecoder = nullptr;
  if (nFile >= 0)
    close(nFile);
  delete[] pFrame;
}

// True when other belongs ahead of this entry. Order is by lower rank, then by higher weight. At
// equal rank and weight, other wins if it still has plays left in a slot where this entry has
// none.
bool CQorPellam::STPlayListEntry::IsGreaterPriority(const STPlayListEntry &other) const {
  const uint32_t mine = Rank(dwType), theirs = Rank(other.dwType);
  if (theirs != mine)
    return theirs < mine;
  if (other.dwWeight != dwWeight)
    return other.dwWeight > dwWeight;
  return (dwPlaysBegin == 0 && other.dwPlaysBegin > 0) || (dwPlaysDuring == 0 && other.dwPlaysDuring > 0) ||
         (dwPlaysEnd == 0 && other.dwPlaysEnd > 0);
}

// Resets an entry so that the next ContinueDownload starts it again from offset 0. It releases the
// decoder, drops the partial frame, closes the file and deletes whatever file sPath names.
void CQorPellam::STPlayListEntry::FailedLoad() {
  if (pDecoder)
    pDecoder->Unreference();
  pDecoder = nullptr;
  delete[] pFrame;
  pFrame = nullptr;
  dwFrameFill = 0;
  if (nFile >= 0)
    close(nFile);
  nFile = -1;
  if (!sPath.IsEmpty())
    VsDeleteFile(sPath);
  dwReceived = 0;
}

// Linear search that returns the first entry with that file GUID, or null.
CQorPellam::STPlayListEntry *CQorPellam::FindEntry(const _GUID &file) const {
  for (STPlayListEntry *e : m_cPlayList)
    if (e->tFileID == file)
      return e;
  return nullptr;
}

void CQorPellam::CleanPlayList() {
  for (STPlayListEntry *e : m_cPlayList)
    delete e;
  m_cPlayList.clear();
}

// Removes only the first occurrence. An entry not in the list is still appended.
void CQorPellam::MoveToTail(STPlayListEntry *entry) {
  for (size_t i = 0; i < m_cPlayList.size(); ++i)
    if (m_cPlayList[i] == entry) {
      m_cPlayList.erase(m_cPlayList.begin() + long(i));
      break;
    }
  m_cPlayList.push_back(entry);
}

// ---- Play list messages --------------------------------------------------------------

void CQorPellam::OnServerToClientNotifyPlayListBegin(CQorMarshal_Pellam_ServerToClient_NotifyPlayListBegin &m) {
  // Any play-list message outside state 3 closes the session. Every current entry is marked stale,
  // and the End message deletes the ones still marked. An entry that is listed again is deleted
  // and rebuilt by the entry handler.
  if (m_dwState != 3)
    return Close();
  m_dwPlayBeginAdEveryNCalls = m.m_dwPlayBeginAdEveryNCalls;
  m_dwPlayEndAdEveryNCalls = m.m_dwPlayEndAdEveryNCalls;
  m_dwPlayDuringAdAfterNSecondsIntoCall = m.m_dwPlayDuringAdAfterNSecondsIntoCall;
  m_dwPlayDuringAdEveryNSecondsAfterFirstPlay = m.m_dwPlayDuringAdEveryNSecondsAfterFirstPlay;
  for (STPlayListEntry *e : m_cPlayList)
    e->bStale = true;
  // Failure counts start again from zero with each new play list.
  m_cFailures.clear();
}

void CQorPellam::OnServerToClientNotifyPlayListEntry(CQorMarshal_Pellam_ServerToClient_NotifyPlayListEntry &m) {
  if (m_dwState != 3)
    return Close();
  if (m.m_dwFileType < 1 || m.m_dwFileType > 3)
    return;
  const uint32_t bandwidth = QorGetIniDWORD("settings:Bandwidth", 0);
  // Format 0 is kept only when the Bandwidth setting is non-zero, and format 3 only when it is
  // zero. Every other pairing is dropped.
  if (!((m.m_dwFileFormat == 0 && bandwidth != 0) || (m.m_dwFileFormat == 3 && bandwidth == 0)))
    return;
  // Plays that a replaced entry has not yet reported move to its successor, so they are still sent
  // to the service.
  uint32_t setAside[3] = {0, 0, 0};
  if (STPlayListEntry *old = FindEntry(m.m_tFileID)) {
    setAside[0] = old->dwUnreportedBegin;
    setAside[1] = old->dwUnreportedDuring;
    setAside[2] = old->dwUnreportedEnd;
    for (size_t i = 0; i < m_cPlayList.size(); ++i)
      if (m_cPlayList[i] == old) {
        m_cPlayList.erase(m_cPlayList.begin() + long(i));
        break;
      }
    delete old;
  }
  // The old entry is already gone at this point, so a zero-sized or overflowing listing removes
  // the file from the list entirely.
  if (m.m_dwFileSizeInBytes == 0 || m_cPlayList.size() >= kMaxPlayListEntries)
    return;
  auto *e = new STPlayListEntry;
  e->tGroupID = m.m_tFileGroupID;
  e->tFileID = m.m_tFileID;
  e->sFriendlyName = m.m_cFriendlyName;
  e->dwType = m.m_dwFileType;
  e->dwFormat = m.m_dwFileFormat;
  e->dwSize = m.m_dwFileSizeInBytes;
  e->dwWeight = m.m_dwWeight;
  e->dwPlaysBegin = m.m_dwPlaysRemainingBegin;
  e->dwPlaysDuring = m.m_dwPlaysRemainingDuring;
  e->dwPlaysEnd = m.m_dwPlaysRemainingEnd;
  e->dwUnreportedBegin = setAside[0];
  e->dwUnreportedDuring = setAside[1];
  e->dwUnreportedEnd = setAside[2];
  e->sMessageText = m.m_cMessageText;
  e->sMessageURL = m.m_cMessageURL;
  e->dwMessageDisplayTime = m.m_dwMessageDisplayTimeInSeconds;
  e->dwMessageFlags = m.m_dwMessageFlags;
  // The partial download lives in the cache folder, named by the file GUID with a .voxtmp suffix.
  // It is renamed to .vox only once complete.
  CVsString path = QorGetVoxCachePath();
  path += "\\";
  path += GuidText(e->tFileID);
  path += ".voxtmp";
  e->sPath = VsNormalizePath(path);
  // For type 3, the remaining play counts stored by NotifyReportPlayed as "begin,during,end"
  // override the server's counts. Missing fields parse as 0, so "5,2" gives 5, 2 and 0.
  if (e->dwType == 3) {
    CVsString stored = QorGetIniString(AnnounceKey(e->tFileID).c_str(), "");
    if (!stored.IsEmpty()) {
      std::string s = stored.SafeGetStr(), part[3];
      size_t c1 = s.find(',');
      part[0] = s.substr(0, c1);
      if (c1 != std::string::npos) {
        size_t c2 = s.find(',', c1 + 1);
        part[1] = s.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1);
        if (c2 != std::string::npos)
          part[2] = s.substr(c2 + 1);
      }
      uint32_t v[3];
      for (int i = 0; i < 3; ++i)
        v[i] = uint32_t(strtoul(part[i].c_str(), nullptr, 10));
      e->dwPlaysBegin = v[0];
      e->dwPlaysDuring = v[1];
      e->dwPlaysEnd = v[2];
    }
  }
  // The new entry goes before the first entry it outranks. Entries of equal priority keep their
  // arrival order, because the new one is placed after them.
  size_t at = m_cPlayList.size();
  for (size_t i = 0; i < m_cPlayList.size(); ++i)
    if (m_cPlayList[i]->IsGreaterPriority(*e)) {
      at = i;
      break;
    }
  m_cPlayList.insert(m_cPlayList.begin() + long(at), e);
}

void CQorPellam::OnServerToClientNotifyPlayListEnd(CQorMarshal_Pellam_ServerToClient_NotifyPlayListEnd &) {
  if (m_dwState != 3)
    return Close();
  m_bPlayListComplete = true;
  // Deletes the entries that were not listed again since the Begin message.
  for (size_t i = 0; i < m_cPlayList.size();) {
    if (m_cPlayList[i]->bStale) {
      delete m_cPlayList[i];
      m_cPlayList.erase(m_cPlayList.begin() + long(i));
    } else {
      ++i;
    }
  }
  // UpdateCache and ReportAllStats can close the session (ReportAllStats calls Close in state 0).
  // A changed generation means this session is over, so no download is started.
  const uint32_t generation = m_cSession.Generation();
  UpdateCache(true);
  ReportAllStats();
  if (m_cSession.Generation() == generation)
    ContinueDownload();
}

// ---- Cache -------------------------------------------------------------------------

void CQorPellam::UpdateCache(bool removeStale) {
  const CVsString folder = QorGetVoxCachePath();
  CVsList<CVsString> names;
  if (removeStale) {
    CVsString pattern(folder);
    pattern += "/*.voxtmp";
    VsGetDirectoryList(pattern, names, false, true);
    for (TVsStrick_VS_POS p = names.GetHeadPosition(); p;) {
      const CVsString &name = names.GetNext(p);
      if (!EndsWith(name, ".voxtmp"))
        continue;
      const CVsString path = InFolder(folder, name);
      // The clip being written stays: its download goes on.
      bool writing = false;
      for (STPlayListEntry *e : m_cPlayList)
        writing = writing || (e->nFile >= 0 && e->sPath.Compare(path, false) == 0);
      if (!writing)
        VsDeleteFile(path);
    }
  }
  CVsString pattern(folder);
  pattern += "/*.vox";
  VsGetDirectoryList(pattern, names, false, true);
  const CVsString ringTone = QorGetIniString("pellam:RingTone", "");
  const CVsString ringName = QorGetIniString("pellam:RingToneFriendlyName", "");
  for (TVsStrick_VS_POS p = names.GetHeadPosition(); p;) {
    const CVsString &name = names.GetNext(p);
    if (!EndsWith(name, ".vox"))
      continue;
    // The stem is the name without its four-character ".vox" suffix.
    CVsString stem(std::string(name.SafeGetStr(), size_t(name.GetLength()) - 4).c_str());
    STPlayListEntry *match = nullptr;
    for (STPlayListEntry *e : m_cPlayList)
      if (GuidText(e->tFileID).Compare(stem, true) == 0) {
        match = e;
        break;
      }
    if (match) {
      // A finished file already exists, so an open download of the same clip is abandoned, its
      // .voxtmp deleted, and the cached file used instead.
      if (match->nFile >= 0)
        match->FailedLoad();
      MoveToTail(match);
      match->sPath = InFolder(folder, name);
      // The same completion marker that CompleteEntry sets.
      match->dwReceived = 0xFFFFFFFFu;
      AnnounceReady(match);
    } else if (!ringTone.IsEmpty() && ringTone.Compare(stem, true) == 0) {
      _GUID id = ringTone;
      const CVsString path = InFolder(folder, name);
      if (m_pAudioManagerPeer)
        m_pAudioManagerPeer->NotifyAudioVoxAvailable(id, 2, 0, 0, 0, 0, path);
      if (m_pSIPUIPeer)
        m_pSIPUIPeer->NotifyRingTone(id, ringName.IsEmpty() ? "(unknown)" : ringName.SafeGetStr());
    } else if (removeStale) {
      VsDeleteFile(InFolder(folder, name));
    }
  }
}

// ---- Download ------------------------------------------------------------------------

HRESULT CQorPellam::NotifyLinesActive(uint32_t count) {
  m_dwLinesActive = count;
  return S_OK;
}

// Asks the server for the next chunk of the head entry, one request at a time. Each reply handled
// by the data handler calls back here to fetch the next chunk.
void CQorPellam::ContinueDownload() {
  if (m_dwState != 3 || !m_bPlayListComplete || m_cPlayList.empty() || m_qwCloseDue)
    return;
  STPlayListEntry *head = m_cPlayList.front();
  if (head->IsComplete() || head->bGivenUp) {
    // Complete and given-up clips sit at the tail: nothing is left to fetch.
    const uint32_t generation = m_cSession.Generation();
    ReportAllStats();
    if (m_cSession.Generation() != generation)
      return;
    // Nothing is left to fetch: the pending reports are sent, the reconnect time is stamped and
    // the session is closed.
    m_qwReconnectStamp = Now();
    Close();
    return;
  }
  if (head->bRequestOutstanding)
    return;
  // Cache room and disk space are checked only before a clip's first chunk. Too little free space
  // returns without a request, which leaves the download waiting for the next call. Example: a
  // 100000-byte clip needs 3000000 free bytes.
  if (head->dwReceived == 0) {
    const CVsString folder = QorGetVoxCachePath();
    VsCreateDirectory(folder);
    if (!MakeCacheRoom(folder, DecodedSize(*head))) {
      // Larger than the whole cache: never fetched.
      head->bGivenUp = true;
      MoveToTail(head);
      // The clip given up now sits at the tail, so the recursion works on the next head. Once
      // every entry is complete or given up, the check above closes the session.
      return ContinueDownload();
    }
    uint64_t freeBytes = 0;
    bool known = m_fnFreeSpace ? m_fnFreeSpace(folder, freeBytes)
                               : VsGetDiskFreeSpace(folder, &freeBytes, nullptr, nullptr);
    // A query that fails says nothing about the disk; the write itself will tell.
    if (known && freeBytes < uint64_t(head->dwSize) * 30)
      return;
  }
  const uint64_t now = Now();
  // While any line is active, at most one request goes out per kPacedMs, and chunks shrink to 400
  // bytes for format 0 or 200 otherwise.
  if (m_dwLinesActive) {
    if (m_bAnyPacedRequest && now - m_qwLastPacedRequest < kPacedMs)
      return;
    m_qwLastPacedRequest = now;
    m_bAnyPacedRequest = true;
  }
  _GUID request{};
  VsCreateGUID(request);
  head->tRequestID = request;
  head->bRequestOutstanding = true;
  uint32_t chunk = m_dwLinesActive ? (head->dwFormat == 0 ? 400u : 200u) : uint32_t(kIdleChunk);
  // The request is capped at the bytes still missing. Example: size 1000, received 800, chunk 400
  // gives 200.
  uint32_t missing = head->dwSize - head->dwReceived;
  CQorMarshal_Pellam_ClientToServer_RequestVOXFileData m;
  m.m_tRequestID = request;
  m.m_tFileID = head->tFileID;
  m.m_dwDataOffsetInFile = head->dwReceived;
  m.m_dwBytesRequested = chunk < missing ? chunk : missing;
  SendCommand(m);
}

// Deletes .vox files, oldest modification time first, until the cache total plus need fits
// m_qwCacheLimit, and reports whether it fits. Example: limit 10 MB, total 9 MB, need 2 MB means
// files are deleted until the total is 8 MB or less.
bool CQorPellam::MakeCacheRoom(const CVsString &folder, uint64_t need) {
  if (need > m_qwCacheLimit)
    return false;
  struct TClip {
    CVsString path, stem;
    uint64_t bytes;
    struct timespec written;
  };
  std::vector<TClip> clips;
  uint64_t total = 0;
  CVsList<CVsString> names;
  CVsString pattern(folder);
  pattern += "/*.vox";
  VsGetDirectoryList(pattern, names, false, true);
  const CVsString ringTone = QorGetIniString("pellam:RingTone", "");
  for (TVsStrick_VS_POS p = names.GetHeadPosition(); p;) {
    const CVsString &name = names.GetNext(p);
    struct stat st;
    const CVsString path = InFolder(folder, name);
    if (!EndsWith(name, ".vox") || stat(path, &st) != 0 || !S_ISREG(st.st_mode))
      continue;
    // The ring tone still counts toward the total even though it is never deleted.
    total += uint64_t(st.st_size);
    CVsString stem(std::string(name.SafeGetStr(), size_t(name.GetLength()) - 4).c_str());
    // The chosen ring tone is the user's, not the cache's to drop.
    if (!ringTone.IsEmpty() && ringTone.Compare(stem, true) == 0)
      continue;
    clips.push_back({path, stem, uint64_t(st.st_size), st.st_mtim});
  }
  std::sort(clips.begin(), clips.end(), [](const TClip &a, const TClip &b) {
    return a.written.tv_sec != b.written.tv_sec ? a.written.tv_sec < b.written.tv_sec
                                                : a.written.tv_nsec < b.written.tv_nsec;
  });
  for (const TClip &c : clips) {
    if (total + need <= m_qwCacheLimit)
      break;
    // A file that cannot be deleted is skipped, and its bytes stay in the total.
    if (!VsDeleteFile(c.path))
      continue;
    total -= c.bytes;
    for (STPlayListEntry *e : m_cPlayList)
      if (e->IsComplete() && GuidText(e->tFileID).Compare(c.stem, true) == 0) {
        // Gone from the cache, and not fetched again in this play list.
        e->dwReceived = 0;
        e->bGivenUp = true;
      }
  }
  return total + need <= m_qwCacheLimit;
}

void CQorPellam::OnServerToClientNotifyVOXFileData(CQorMarshal_Pellam_ServerToClient_NotifyVOXFileData &m) {
  if (m_dwState != 3)
    return Close();
  if (m_cPlayList.empty())
    return;
  STPlayListEntry *head = m_cPlayList.front();
  // Only the reply to the head's outstanding request is used. Late or foreign replies are ignored.
  if (head->IsComplete() || head->bGivenUp || !head->bRequestOutstanding || !(head->tRequestID == m.m_tRequestID))
    return;
  head->bRequestOutstanding = false;
  head->tRequestID = _GUID{};
  const uint32_t length = m.m_pBlob.dwLength;
  // On a bad reply the offset is unchanged, so the next request asks for the same chunk again.
  if (m.m_dwReadStatus != 0 || length == 0 || !m.m_pBlob.pData ||
      uint64_t(head->dwReceived) + length > head->dwSize) {
    // A chunk the server cannot give is asked for again, but not for ever:
    // the clip would block every clip behind it.
    uint32_t &count = m_cFailures[GuidText(head->tFileID).SafeGetStr()];
    if (++count >= kFailuresBeforeGivingUp) {
      head->FailedLoad();
      head->bGivenUp = true;
      MoveToTail(head);
    }
    ContinueDownload();
    return;
  }
  // StoreChunk can complete the entry and call out to the peers. The download goes on only if the
  // session is unchanged.
  const uint32_t generation = m_cSession.Generation();
  StoreChunk(head, m.m_pBlob.pData, length);
  if (m_cSession.Generation() == generation)
    ContinueDownload();
}

// Below the failure limit, the clip stays at the head and restarts from offset 0 on the next
// request.
void CQorPellam::EntryFailed(STPlayListEntry *e) {
  e->FailedLoad();
  uint32_t &count = m_cFailures[GuidText(e->tFileID).SafeGetStr()];
  // A clip that never decodes or cannot be written would be fetched for
  // ever and block every clip behind it.
  if (++count >= kFailuresBeforeGivingUp) {
    e->bGivenUp = true;
    MoveToTail(e);
  }
}

// The first chunk creates or truncates the temporary file. O_NOFOLLOW refuses a symbolic link at
// that path. Bytes are gathered into frames across chunks in pFrame, and each full frame is
// written as 320 bytes of little-endian 16-bit PCM.
void CQorPellam::StoreChunk(STPlayListEntry *e, const uint8_t *data, uint32_t length) {
  if (e->nFile < 0) {
    delete[] e->pFrame;
    e->pFrame = nullptr;
    e->dwFrameFill = 0;
    e->nFile = open(e->sPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (e->nFile < 0)
      return EntryFailed(e);
    if (e->pDecoder)
      e->pDecoder->Unreference();
    e->pDecoder = VsCodecFactory(VsGetCodecInfo(3), false, nullptr);
  }
  if (!e->pDecoder)
    return;
  // 160-byte frames for format 0 and 33-byte frames for format 3. The 160-byte pFrame holds
  // either.
  const uint32_t frameSize = e->dwFormat == 0 ? 160u : e->dwFormat == 3 ? 33u : 0u;
  if (!frameSize)
    return;
  int16_t samples[160];
  uint8_t pcm[320];
  for (uint32_t i = 0; i < length;) {
    if (!e->pFrame) {
      e->pFrame = new uint8_t[160];
      e->dwFrameFill = 0;
    }
    uint32_t take = frameSize - e->dwFrameFill;
    if (take > length - i)
      take = length - i;
    memcpy(e->pFrame + e->dwFrameFill, data + i, take);
    e->dwFrameFill += take;
    i += take;
    // Only reached when the chunk ran out mid-frame. The partial frame waits in pFrame for the
    // next chunk.
    if (e->dwFrameFill < frameSize)
      break;
    int got = e->dwFormat == 0 ? ulawDecode(e->pFrame, samples, 160)
                               : e->pDecoder->Decode(false, e->pFrame, 33, samples, 160);
    if (got != 160)
      return EntryFailed(e);
    for (int s = 0; s < 160; ++s) {
      uint16_t v = uint16_t(samples[s]);
      pcm[2 * s] = uint8_t(v);
      pcm[2 * s + 1] = uint8_t(v >> 8);
    }
    if (!WriteAll(e->nFile, pcm, sizeof pcm))
      return EntryFailed(e);
    delete[] e->pFrame;
    e->pFrame = nullptr;
    e->dwFrameFill = 0;
  }
  // dwReceived counts source bytes, not PCM bytes. Example: a 66-byte GSM clip in chunks of 40 and
  // 26 writes one frame and holds 7 bytes, then completes the second frame and reaches 66.
  e->dwReceived += length;
  if (e->dwReceived == e->dwSize)
    CompleteEntry(e);
}

// nFile is cleared before close, so a failure path cannot close the descriptor twice. Close is
// checked because write errors can surface there. The temporary file is then renamed to .vox, and
// on success the entry moves to the tail, marked complete, and is announced.
void CQorPellam::CompleteEntry(STPlayListEntry *e) {
  int fd = e->nFile;
  e->nFile = -1;
  if (close(fd) != 0)
    return EntryFailed(e);
  CVsString drive, dir, name, suffix;
  VsSplitPath(e->sPath, drive, dir, name, suffix);
  CVsString done = VsMakePath(drive, dir, name, ".vox");
  if (!VsMoveFile(e->sPath, done))
    return EntryFailed(e);
  delete[] e->pFrame;
  e->pFrame = nullptr;
  e->dwFrameFill = 0;
  if (e->pDecoder)
    e->pDecoder->Unreference();
  e->pDecoder = nullptr;
  MoveToTail(e);
  e->dwReceived = 0xFFFFFFFFu;
  e->sPath = done;
  AnnounceReady(e);
}
