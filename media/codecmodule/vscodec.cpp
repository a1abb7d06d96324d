// Reference-counted objects of the codec module and their factories.
#include "media/codecmodule/vscodec.h"

#include "foundation/vssystem.h"

#include <cstring>
#include <new>

namespace {

// The encoder's starting byte capacity for pending PCM; Write grows it as needed.
const uint32_t kStreamBufferBytes = 2048;
const int kDecodeBlockSamples = 960;
// Write codes each frame from a stack array of this many samples, so Init rejects any codec with
// larger frames.
const int kLargestFrame = 480;

// Guards the module's start; made on first use.
CVsLock &ListLock() {
  // A function-local static is built on the first call, and C++ makes that construction
  // thread-safe.
  static CVsLock g_cListLock;
  return g_cListLock;
}

// Two-phase construction shared by the factories: a zero-filled object (the
// heap's blocks are), then Init; on failure Cleanup and the last reference go.
template <typename Impl, typename Interface, typename... Args>
Interface *Make(Args... args) {
  Impl *object = new (std::nothrow) Impl(args...);
  if (!object)
    return nullptr;
  if (object->Init() != 0) {
    object->Cleanup();
    object->Unreference();
    return nullptr;
  }
  return object;
}

} // namespace

// ---- codec and stream filter ------------------------------------------------

CAudioCodecImpl::CAudioCodecImpl(const TCodecType *row, bool encoder, IVsStream *out)
    : m_pRow(row), m_pOutput(out), m_bEncoder(encoder ? 1 : 0) {
  // The output's reference is held until Cleanup releases it.
  if (m_pOutput)
    m_pOutput->Reference();
}

CAudioCodecImpl::~CAudioCodecImpl() { Cleanup(); }

LONG CAudioCodecImpl::Init() {
  // Init runs only once per Cleanup: a second call returns 2 and leaves the object's state as it
  // is.
  if (!m_bNotInitialised || !m_pRow)
    return 2;
  if (m_bEncoder) {
    // Rows that are not valid can still make decoders, whose codec is then left as hvdiNewDecState
    // set it, but they can never make encoders.
    if (!m_pRow->valid)
      return 2;
    m_pEncoder = hvdiNewEncState();
    if (!m_pEncoder)
      return 2;
    int frame = hvdiEncStateSetCodec(m_pEncoder, m_pRow->id);
    if (frame < 0) {
      hvdiDeleteEncState(m_pEncoder);
      m_pEncoder = nullptr;
      return 2;
    }
    // Codecs of any length are coded in frames of 240 samples.
    m_nFrameSamples = frame == 0 ? 240 : frame;
    if (m_nFrameSamples > kLargestFrame)
      return 2; // the filter codes one frame at a time on the stack
    m_pBuffer = static_cast<uint8_t *>(VsAlloc(kStreamBufferBytes));
    if (!m_pBuffer)
      return 2;
    m_dwCapacity = kStreamBufferBytes;
    m_dwHeld = 0;
  } else {
    m_pDecoder = hvdiNewDecState();
    if (!m_pDecoder)
      return 2;
    if (m_pRow->valid)
      (void)hvdiSetDecoderCodec(m_pRow->id, m_pDecoder);
  }
  m_bNotInitialised = 0;
  return 0;
}

void CAudioCodecImpl::Cleanup() {
  hvdiDeleteEncState(m_pEncoder);
  m_pEncoder = nullptr;
  hvdiDeleteDecState(m_pDecoder);
  m_pDecoder = nullptr;
  _Vs_SmartFree(m_pBuffer);
  m_dwHeld = m_dwCapacity = 0;
  if (m_pOutput) {
    m_pOutput->Unreference();
    m_pOutput = nullptr;
  }
  m_bNotInitialised = 1;
}

// Read produces nothing and still reports success.
bool CAudioCodecImpl::Read(unsigned char *, DWORD, DWORD *) { return true; }

LONG CAudioCodecImpl::Encode(const int16_t *in, LONG count, uint8_t *out, LONG outSize) {
  return VsSinglePacketEncode(out, count, in, outSize, nullptr, m_pEncoder);
}

LONG CAudioCodecImpl::Decode(bool reset, uint8_t *in, LONG length, int16_t *out, LONG outSize) {
  return VsSinglePacketDecode(reset, in, length, out, outSize, nullptr, m_pDecoder);
}

bool CAudioCodecImpl::Write(const unsigned char *data, DWORD length, DWORD *written) {
  if (written)
    *written = 0;
  if (m_bNotInitialised || !(m_bEncoder ? (void *)m_pEncoder : (void *)m_pDecoder) || !m_pOutput || !data ||
      length == 0)
    return false;

  // For a decoder, each Write is one whole packet, and written is set only when it yields samples.
  if (!m_bEncoder) {
    int16_t *samples = static_cast<int16_t *>(VsAlloc(kDecodeBlockSamples * sizeof(int16_t)));
    if (!samples)
      return false;
    // Without a key the decoder leaves the packet's bytes alone.
    int n = hvdiPacketDecode(const_cast<unsigned char *>(data), length > 0x7FFFFFFF ? 0x7FFFFFFF : int(length),
                             samples, kDecodeBlockSamples, nullptr, m_pDecoder);
    bool ok = false;
    if (n > 0) {
      // Samples go out little-endian, two bytes each.
      uint8_t *bytes = reinterpret_cast<uint8_t *>(samples);
      // Converting in place works because bytes 2i and 2i+1 overwrite only sample i, which has
      // already been read.
      for (int i = 0; i < n; ++i) {
        uint16_t v = static_cast<uint16_t>(samples[i]);
        bytes[2 * i] = static_cast<uint8_t>(v);
        bytes[2 * i + 1] = static_cast<uint8_t>(v >> 8);
      }
      m_pOutput->Write(bytes, DWORD(n) * 2, nullptr);
      if (written)
        *written = length;
      ok = true;
    }
    _Vs_SmartFree(samples);
    return ok;
  }

  // An odd length cannot hold whole 16-bit samples, so it is refused before anything is buffered.
  if (length & 1)
    return false;
  // The 64-bit sum cannot wrap. The buffer grows to exactly the bytes needed, never doubling.
  uint64_t need = uint64_t(m_dwHeld) + length;
  if (need > kVsMaxAllocSize)
    return false;
  if (need > m_dwCapacity) {
    void *grown = VsRealloc(m_pBuffer, size_t(need));
    if (!grown)
      return false;
    m_pBuffer = static_cast<uint8_t *>(grown);
    m_dwCapacity = uint32_t(need);
  }
  std::memcpy(m_pBuffer + m_dwHeld, data, length);
  m_dwHeld += length;

  const uint32_t frameBytes = uint32_t(m_nFrameSamples) * 2;
  // For a 240-sample frame, 480 bytes are taken per frame and a 488-byte packet is allocated.
  const uint32_t packetSize = frameBytes + 8;
  while (m_dwHeld >= frameBytes) {
    int16_t frame[kLargestFrame];
    std::memcpy(frame, m_pBuffer, frameBytes);
    uint8_t *packet = static_cast<uint8_t *>(VsAlloc(packetSize));
    // By this point this call's bytes are already buffered and any earlier frames have been sent,
    // yet false is returned.
    if (!packet)
      return false;
    int n = hvdiPacketEncode(packet, m_nFrameSamples, frame, int(packetSize), nullptr, m_pEncoder);
    // The frame is removed even when encoding yields nothing, so that frame produces no packet.
    std::memmove(m_pBuffer, m_pBuffer + frameBytes, m_dwHeld - frameBytes);
    m_dwHeld -= frameBytes;
    if (n > 0)
      m_pOutput->Write(packet, DWORD(n), nullptr);
    _Vs_SmartFree(packet);
  }
  if (written)
    *written = length;
  return true;
}

void CAudioCodecImpl::Close() {
  if (!m_bNotInitialised && m_pOutput) {
    // After Write, fewer than a frame's bytes are always held, so pad is positive. With 240-sample
    // frames and 100 bytes held, pad is 380.
    if (m_bEncoder && m_dwHeld > 0) {
      // Pad the last partial frame with silence so that it is coded too.
      uint32_t pad = uint32_t(m_nFrameSamples) * 2 - m_dwHeld;
      uint8_t *zeros = static_cast<uint8_t *>(VsAlloc(pad));
      if (zeros) {
        Write(zeros, pad, nullptr);
        _Vs_SmartFree(zeros);
      }
    }
    m_pOutput->Close();
  }
  // Cleanup also drops the output reference, so later Writes fail.
  Cleanup();
}

// ---- rate converter ------------------------------------------------------------

CRateFlowImpl::~CRateFlowImpl() { Cleanup(); }

LONG CRateFlowImpl::Init() {
  m_pRate = hvdiNewRate(m_nInRate, m_nOutRate);
  // hvdiNewRate gives null for rates that are out of memory, not positive, or too far apart.
  if (!m_pRate)
    return 255;
  m_bNotInitialised = 0;
  return 0;
}

void CRateFlowImpl::Cleanup() {
  hvdiDeleteRate(m_pRate);
  m_pRate = nullptr;
  m_bNotInitialised = 1;
}

LONG CRateFlowImpl::Resample(const int16_t *in, int16_t *out, LONG *inCount, LONG *outCount) {
  if (m_bNotInitialised)
    return 1;
  // hvdiRateFlow updates both counts; the result here is 0 whatever it did.
  hvdiRateFlow(m_pRate, in, out, inCount, outCount);
  return 0;
}

// ---- gain control --------------------------------------------------------------

CAgcImpl::~CAgcImpl() { Cleanup(); }

LONG CAgcImpl::Init() {
  m_pAgc = hvdiNewAGC(m_fLevel, m_nRate);
  if (!m_pAgc)
    return 255;
  m_bNotInitialised = 0;
  return 0;
}

void CAgcImpl::Cleanup() {
  hvdiDeleteAGC(m_pAgc);
  m_pAgc = nullptr;
  m_bNotInitialised = 1;
}

LONG CAgcImpl::Process(int16_t *samples, LONG count) {
  // An object that is not initialised leaves the samples untouched but still returns 1.
  if (!m_bNotInitialised)
    hvdiAGC(m_pAgc, samples, count);
  return 1;
}

// ---- factories and module start ----------------------------------------------

IVsAudioCodec *VsCodecFactory(const TCodecType &row, bool encoder, IVsStream *output) {
  // The codec keeps the row's address, so the row must outlive it; rows from VsGetCodecInfo are
  // entries of the constant table.
  return Make<CAudioCodecImpl, IVsAudioCodec>(&row, encoder, output);
}

IVsRateFlow *VsRateFlowFactory(int32_t inRate, int32_t outRate) {
  return Make<CRateFlowImpl, IVsRateFlow>(inRate, outRate);
}

IVsVox *VsVoxFactory(int32_t hangOver, int32_t level, int32_t rate) {
  // CVoxImpl::Init always returns 0, so this factory gives null only when allocation fails.
  return Make<CVoxImpl, IVsVox>(hangOver, level, rate);
}

IVsAgc *VsAgcFactory(float level, int32_t rate) { return Make<CAgcImpl, IVsAgc>(level, rate); }

IVsConcealment *VsConcealmentFactory(int32_t rate, int32_t milliseconds) {
  return Make<CVsConcealmentImpl, IVsConcealment>(rate, milliseconds);
}

bool VsCodecInitialize() {
  // The lock serialises concurrent starts, so that hvdiHint is not entered from two threads at
  // once.
  CVsSafeLock hold(&ListLock());
  hvdiHint(1, 0);
  return true;
}

// Nothing is undone, and the hints set at start stay in place.
void VsCodecUninitialize() {}
