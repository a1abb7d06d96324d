// Codec layer states, headerless frame coding and the packet layer.
#include "media/codecmodule/hvdi.h"

#include "foundation/vsbyteorder.h"
#include "foundation/vsdigestcore.h"
#include "media/codecmodule/g711.h"
#include "media/codecmodule/lbrcores.h"
#include "portability/loadedlibrary.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#if __has_include(<gsm.h>)
#include <gsm.h>
#else
#include <gsm/gsm.h>
#endif

// The packet scrambler needs the classic Blowfish calls, kept by OpenSSL 3
// for compatibility. Only the types come from the header: nothing in a running
// phone makes a key, so libcrypto is loaded when the first key is made.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/blowfish.h>

namespace {

// Libcrypto entry points, filled at run time by LoadBlowfishOnce.
struct TBlowfish {
  void (*setKey)(BF_KEY *key, int length, const unsigned char *data);
  void (*cfb64)(const unsigned char *in, unsigned char *out, long length, const BF_KEY *schedule,
                unsigned char *ivec, int *num, int enc);
};

const char kCryptoLibrary[] = "libcrypto.so.3";

// The table is static, so the pointer handed out stays valid for the life of the process; on
// failure the reason goes to stderr.
const TBlowfish *LoadBlowfishOnce() {
  static TBlowfish calls;
  std::string problem;
  if (!UnixLoadLibraryFunctions(kCryptoLibrary,
                                {{"BF_set_key", UnixFunctionSlot(calls.setKey)},
                                 {"BF_cfb64_encrypt", UnixFunctionSlot(calls.cfb64)}},
                                problem)) {
    fprintf(stderr, "Packet scrambler unavailable: %s\n", problem.c_str());
    return nullptr;
  }
  return &calls;
}

// Null when libcrypto cannot be used; the first caller loads it, later ones wait.
const TBlowfish *LoadBlowfish() {
  // The result, null included, is fixed on first use, so a failed load is never tried again.
  static const TBlowfish *const calls = LoadBlowfishOnce();
  return calls;
}

}  // namespace

// Keeps the calls that made the schedule, so Scramble never loads libcrypto itself.
struct hvdi_key {
  BF_KEY schedule;
  const TBlowfish *calls;
};

namespace {

const int kGsmFrameSamples = 160;
const int kGsmFrameBytes = 33;

// Process-wide tuning read by every encoder on each call; only hvdiHint changes it.
hvdi_state g_hints = {0, 256};

// Frame codecs served by the cores; relies on the ids from VsCodecOpenLpc14 to VsCodecCelp23
// forming one unbroken range.
bool IsLowBitRateFrameCodec(uint32_t id) {
  return id == VsCodecLpc10 || id == VsCodecLpc || (id >= VsCodecOpenLpc14 && id <= VsCodecCelp23);
}

bool AdpcmAvailable() { return true; }

// Frame length a frame core is initialised with.
int CoreFrameLength(uint32_t id) {
  // Matches the sample counts in FrameGeometry. The LPC-10 and LPC cores are initialised without a
  // length and get 0.
  switch (id) {
  case VsCodecOpenLpc14: return 320;
  case VsCodecOpenLpc18: return 250;
  case VsCodecCelp45: return 240;
  case VsCodecCelp30: return 360;
  case VsCodecCelp23: return 480;
  default: return 0;
  }
}

// Null for ids without an encoder core or when creation fails.
void *NewEncoderCore(uint32_t id) {
  int len = CoreFrameLength(id);
  switch (id) {
  case VsCodecLpc10: {
    lpc10_encoder_state_definition *s = create_lpc10_encoder_state();
    if (s)
      init_lpc10_encoder_state(s);
    return s;
  }
  case VsCodecLpc: {
    lpc_encoder_state *s = create_lpc_encoder_state();
    if (s)
      init_lpc_encoder_state(s);
    return s;
  }
  case VsCodecOpenLpc14:
  case VsCodecOpenLpc18: {
    openlpc_encoder_state *s = create_openlpc_encoder_state();
    if (s)
      init_openlpc_encoder_state(s, len);
    return s;
  }
  case VsCodecCelp45:
  case VsCodecCelp30:
  case VsCodecCelp23: {
    celp_enc_state *s = create_celp_encoder_state();
    if (s)
      init_celp_encoder_state(s, len);
    return s;
  }
  default:
    return nullptr;
  }
}

// Also used by hvdiResetDecoderCodec to restart a core in place.
void InitDecoderCore(uint32_t id, void *core) {
  int len = CoreFrameLength(id);
  switch (id) {
  case VsCodecLpc10: init_lpc10_decoder_state(static_cast<lpc10_decoder_state_definition *>(core)); break;
  case VsCodecLpc: init_lpc_decoder_state(static_cast<lpc_decoder_state *>(core)); break;
  case VsCodecOpenLpc14:
  case VsCodecOpenLpc18: init_openlpc_decoder_state(static_cast<openlpc_decoder_state *>(core), len); break;
  case VsCodecCelp45:
  case VsCodecCelp30:
  case VsCodecCelp23: init_celp_decoder_state(static_cast<celp_dec_state *>(core), len); break;
  default: break;
  }
}

void *NewDecoderCore(uint32_t id) {
  void *core = nullptr;
  switch (id) {
  case VsCodecLpc10: core = create_lpc10_decoder_state(); break;
  case VsCodecLpc: core = create_lpc_decoder_state(); break;
  case VsCodecOpenLpc14:
  case VsCodecOpenLpc18: core = create_openlpc_decoder_state(); break;
  case VsCodecCelp45:
  case VsCodecCelp30:
  case VsCodecCelp23: core = create_celp_decoder_state(); break;
  default: break;
  }
  if (core)
    InitDecoderCore(id, core);
  return core;
}

// The default frees cores made with calloc, such as the ADPCM state from hvdiEncStateSetCodec.
void FreeEncoderCore(uint32_t id, void *core) {
  switch (id) {
  case VsCodecLpc10: destroy_lpc10_encoder_state(static_cast<lpc10_encoder_state_definition *>(core)); break;
  case VsCodecLpc: destroy_lpc_encoder_state(static_cast<lpc_encoder_state *>(core)); break;
  case VsCodecOpenLpc14:
  case VsCodecOpenLpc18: destroy_openlpc_encoder_state(static_cast<openlpc_encoder_state *>(core)); break;
  case VsCodecCelp45:
  case VsCodecCelp30:
  case VsCodecCelp23: destroy_celp_encoder_state(static_cast<celp_enc_state *>(core)); break;
  default: std::free(core); break;
  }
}

void FreeDecoderCore(uint32_t id, void *core) {
  switch (id) {
  case VsCodecLpc10: destroy_lpc10_decoder_state(static_cast<lpc10_decoder_state_definition *>(core)); break;
  case VsCodecLpc: destroy_lpc_decoder_state(static_cast<lpc_decoder_state *>(core)); break;
  case VsCodecOpenLpc14:
  case VsCodecOpenLpc18: destroy_openlpc_decoder_state(static_cast<openlpc_decoder_state *>(core)); break;
  case VsCodecCelp45:
  case VsCodecCelp30:
  case VsCodecCelp23: destroy_celp_decoder_state(static_cast<celp_dec_state *>(core)); break;
  default: std::free(core); break;
  }
}

// One frame through a frame core; returns its bytes.
int EncodeCoreFrame(uint32_t id, void *core, const int16_t *in, uint8_t *out) {
  switch (id) {
  case VsCodecLpc10: return lpc10_encode(in, out, static_cast<lpc10_encoder_state_definition *>(core));
  case VsCodecLpc: return lpc_encode(in, out, static_cast<lpc_encoder_state *>(core));
  case VsCodecOpenLpc14:
  case VsCodecOpenLpc18: return openlpc_encode(in, out, static_cast<openlpc_encoder_state *>(core));
  case VsCodecCelp45:
  case VsCodecCelp30:
  case VsCodecCelp23: return celp_encode(in, out, static_cast<celp_enc_state *>(core));
  default: return 0;
  }
}

// One frame through a frame core; returns its samples.
int DecodeCoreFrame(uint32_t id, void *core, const uint8_t *in, int16_t *out) {
  switch (id) {
  case VsCodecLpc10: return lpc10_decode(in, out, static_cast<lpc10_decoder_state_definition *>(core));
  case VsCodecLpc: return lpc_decode(in, out, static_cast<lpc_decoder_state *>(core));
  case VsCodecOpenLpc14:
  case VsCodecOpenLpc18: return openlpc_decode(in, out, static_cast<openlpc_decoder_state *>(core));
  case VsCodecCelp45:
  case VsCodecCelp30:
  case VsCodecCelp23: return celp_decode(in, out, static_cast<celp_dec_state *>(core));
  default: return 0;
  }
}

// Frame geometry of the frame codecs: samples and bytes per frame.
bool FrameGeometry(uint32_t id, int &samples, int &bytes) {
  // GSM is included for sizing, although no core here serves it.
  switch (id) {
  case VsCodecLpc10: samples = 180; bytes = 7; return true;
  case VsCodecLpc: samples = 160; bytes = 12; return true;
  case VsCodecGsm: samples = kGsmFrameSamples; bytes = kGsmFrameBytes; return true;
  case VsCodecOpenLpc14: samples = 320; bytes = 7; return true;
  case VsCodecOpenLpc18: samples = 250; bytes = 7; return true;
  case VsCodecCelp45: samples = 240; bytes = 17; return true;
  case VsCodecCelp30: samples = 360; bytes = 17; return true;
  case VsCodecCelp23: samples = 480; bytes = 17; return true;
  default: return false;
  }
}

// Applied before every encode, so a changed hint takes effect on the next packet.
void ApplyGsmHint(gsm g) {
  // Builds of libgsm without the option answer -1; the frame is coded anyway.
  int cut = g_hints.gsmLtpCut;
  (void)gsm_option(g, GSM_OPT_LTP_CUT, &cut);
}

// Picks the destroyer by state->codec, so codec must still name the codec the core was made for;
// the set functions clear codec only after this call.
void ReleaseCore(hvdi_enc_state *state) {
  if (!state->core)
    return;
  if (state->codec == VsCodecGsm)
    gsm_destroy(static_cast<gsm>(state->core));
  else
    FreeEncoderCore(state->codec, state->core);
  state->core = nullptr;
}

void ReleaseCore(hvdi_dec_state *state) {
  if (!state->core)
    return;
  if (state->codec == VsCodecGsm)
    gsm_destroy(static_cast<gsm>(state->core));
  else
    FreeDecoderCore(state->codec, state->core);
  state->core = nullptr;
}

// Blowfish in 64-bit cipher feedback from a zero vector at position 0.
void Scramble(const hvdi_key *key, uint8_t *bytes, int length, int direction) {
  // Each call starts from a fresh vector and position, so every packet is scrambled on its own and
  // can be unscrambled after a loss. The work is in place and keeps the length.
  unsigned char iv[8] = {0};
  int num = 0;
  key->calls->cfb64(bytes, bytes, length, &key->schedule, iv, &num, direction);
}

// Encodes whole frames (or all samples for ADPCM and G.711) into out; out must
// already be known to hold CodedSize bytes. Returns the bytes written.
int CodeFrames(hvdi_enc_state *state, const int16_t *in, int count, uint8_t *out) {
  uint32_t id = state->codec;
  switch (id) {
  case VsCodecGsm: {
    gsm g = static_cast<gsm>(state->core);
    if (!g)
      return 0;
    ApplyGsmHint(g);
    // A trailing partial frame is not coded: 400 samples give 2 frames, 66 bytes.
    int frames = count / kGsmFrameSamples;
    for (int f = 0; f < frames; ++f) {
      gsm_signal frame[kGsmFrameSamples];
      // gsm_encode takes a non-const frame, so each one is copied out of the input.
      std::memcpy(frame, in + f * kGsmFrameSamples, sizeof(frame));
      gsm_encode(g, frame, out + f * kGsmFrameBytes);
    }
    return frames * kGsmFrameBytes;
  }
  case VsCodecAdpcm: {
    adpcm_state *st = static_cast<adpcm_state *>(state->core);
    if (!st || !AdpcmAvailable())
      return 0;
    // A three-byte header carries the predictor value (big-endian) and the step index as they
    // stand before coding, so the decoder can start from the same state. 160 samples give 3 + 80 =
    // 83 bytes.
    VsPutBE16(out, static_cast<uint16_t>(st->valprev));
    out[2] = st->index;
    return adpcm_coder(in, out + 3, count, st) + 3;
  }
  case VsCodecULaw:
    return ulawEncode(in, out, count);
  case VsCodecALaw:
    return alawEncode(in, out, count);
  default: {
    int fs, fb;
    if (!state->core || !IsLowBitRateFrameCodec(id) || !FrameGeometry(id, fs, fb))
      return 0;
    // The codebook length hint is pushed into the core before each call.
    if (id >= VsCodecCelp45 && id <= VsCodecCelp23)
      celp_set_codebook_len(static_cast<celp_enc_state *>(state->core), g_hints.celpCodebookLength);
    int frames = count / fs, written = 0;
    for (int f = 0; f < frames; ++f)
      written += EncodeCoreFrame(id, state->core, in + f * fs, out + written);
    return written;
  }
  }
}

// Bytes CodeFrames writes for count samples; -1 for an id it cannot code.
long CodedSize(uint32_t id, int count) {
  int fs, fb;
  // Examples: ADPCM with 161 samples needs 3 + 81 = 84 bytes; LPC-10 with 400 samples, 2 frames of
  // 7 bytes, needs 14.
  if (id == VsCodecAdpcm)
    return 3 + (static_cast<long>(count) + 1) / 2; // an odd count still fills a byte
  if (id == VsCodecULaw || id == VsCodecALaw)
    return count;
  if (FrameGeometry(id, fs, fb))
    return static_cast<long>(count / fs) * fb;
  return -1;
}

// Decodes whole frames of in (frame codecs) into at most outSize samples: a
// trailing partial frame is not read, and a frame that would not fit is not
// decoded.
int DecodeFrames(void *core, uint32_t id, const uint8_t *in, int bytes, int16_t *out, int outSize) {
  // Example: GSM with 70 bytes and room for 400 samples decodes 2 frames, 320 samples, and ignores
  // the 4 extra bytes.
  if (!core)
    return 0;
  if (IsLowBitRateFrameCodec(id)) {
    int fs, fb;
    if (!FrameGeometry(id, fs, fb))
      return 0;
    int written = 0;
    for (int pos = 0; pos + fb <= bytes && written + fs <= outSize; pos += fb)
      written += DecodeCoreFrame(id, core, in + pos, out + written);
    return written;
  }
  if (id != VsCodecGsm)
    return 0;
  gsm g = static_cast<gsm>(core);
  int written = 0;
  for (int pos = 0; pos + kGsmFrameBytes <= bytes && written + kGsmFrameSamples <= outSize;
       pos += kGsmFrameBytes) {
    gsm_signal frame[kGsmFrameSamples];
    // A frame without the GSM magic nibble is rejected and yields nothing.
    if (gsm_decode(g, const_cast<gsm_byte *>(in + pos), frame) != 0)
      continue;
    std::memcpy(out + written, frame, sizeof(frame));
    written += kGsmFrameSamples;
  }
  return written;
}

// Needs the 3-byte header and at least one data byte. Each data byte gives two samples, so n is
// capped at outSize / 2: 83 bytes into room for 100 decode 50 bytes, 100 samples.
int DecodeAdpcm(const uint8_t *in, int bytes, int16_t *out, int outSize) {
  // Every frame carries its own predictor state, so none is kept between calls.
  if (!AdpcmAvailable() || bytes < 4)
    return 0;
  adpcm_state st;
  st.valprev = static_cast<int16_t>(VsGetBE16(in));
  // The index is a signed byte from the peer; outside 0..88 it is clamped
  // before it reaches the step table.
  int index = static_cast<int8_t>(in[2]);
  st.index = static_cast<int8_t>(index < 0 ? 0 : (index > 88 ? 88 : index));
  int n = bytes - 3;
  if (n > outSize / 2)
    n = outSize / 2;
  if (n <= 0)
    return 0;
  return adpcm_decoder(in + 3, out, n, &st);
}

} // namespace

const hvdi_state &hvdiGetHints() { return g_hints; }

// Only the low byte names the codec, as in the set functions.
bool hvdiCodecAvailable(uint32_t id) {
  id &= 0xFF;
  if (id == VsCodecGsm || id == VsCodecULaw || id == VsCodecALaw)
    return true;
  if (id == VsCodecAdpcm)
    return AdpcmAvailable();
  return IsLowBitRateFrameCodec(id);
}

hvdi_enc_state *hvdiNewEncState() {
  return static_cast<hvdi_enc_state *>(std::calloc(1, sizeof(hvdi_enc_state)));
}

hvdi_dec_state *hvdiNewDecState() {
  return static_cast<hvdi_dec_state *>(std::calloc(1, sizeof(hvdi_dec_state)));
}

void hvdiDeleteEncState(hvdi_enc_state *state) {
  if (!state)
    return;
  ReleaseCore(state);
  std::free(state);
}

void hvdiDeleteDecState(hvdi_dec_state *state) {
  if (!state)
    return;
  ReleaseCore(state);
  std::free(state);
}

// Returns the frame length for GSM and the frame codecs. Returns 0 for ADPCM, G.711 and ids with
// no coder; those ids keep codec but get no core, so CodeFrames writes nothing for them. Returns
// -1 when a core cannot be made, leaving codec 0 and no core.
int hvdiEncStateSetCodec(hvdi_enc_state *state, uint32_t id) {
  if (!state)
    return -1;
  ReleaseCore(state);
  state->codec = 0;
  uint32_t low = id & 0xFF;
  int fs = 0, fb;
  if (low == VsCodecGsm) {
    gsm g = gsm_create();
    if (!g)
      return -1;
    state->core = g;
  } else if (low == VsCodecAdpcm) {
    if (!AdpcmAvailable())
      return -1;
    state->core = std::calloc(1, sizeof(adpcm_state));
    if (!state->core)
      return -1;
  } else if (IsLowBitRateFrameCodec(low)) {
    state->core = NewEncoderCore(low);
    if (!state->core)
      return -1;
  }
  state->codec = static_cast<uint8_t>(low);
  if (low != VsCodecAdpcm && FrameGeometry(low, fs, fb))
    return fs;
  return 0;
}

// ADPCM and G.711 need no decoder core: ADPCM rebuilds its state from each frame.
bool hvdiSetDecoderCodec(uint32_t id, hvdi_dec_state *state) {
  if (!state)
    return false;
  ReleaseCore(state);
  state->codec = 0;
  uint32_t low = id & 0xFF;
  if (low == VsCodecGsm) {
    gsm g = gsm_create();
    if (!g)
      return false;
    state->core = g;
  } else if (IsLowBitRateFrameCodec(low)) {
    state->core = NewDecoderCore(low);
    if (!state->core)
      return false;
  }
  state->codec = static_cast<uint8_t>(low);
  return true;
}

// Frame cores are restarted in place and GSM is replaced by a new state; the other codecs keep
// nothing to reset.
void hvdiResetDecoderCodec(hvdi_dec_state *state) {
  if (!state)
    return;
  if (IsLowBitRateFrameCodec(state->codec) && state->core) {
    InitDecoderCore(state->codec, state->core);
    return;
  }
  if (state->codec != VsCodecGsm)
    return;
  ReleaseCore(state);
  state->core = gsm_create(); // null leaves a decoder that decodes nothing
}

uint32_t hvdiDecStateGetCodec(const hvdi_dec_state *state) { return state ? state->codec : 0; }

// Presets 1 to 3 set both hints and return 0, 1 and 1. Hint 4 sets only the codebook length and
// returns value. Other hints change nothing and return hint - 1 below 1 (0 gives -1), or hint
// itself above 4.
int hvdiHint(int hint, int value) {
  switch (hint) {
  case 1:
    g_hints.celpCodebookLength = 256;
    g_hints.gsmLtpCut = 0;
    return 0;
  case 2:
    g_hints.celpCodebookLength = 128;
    g_hints.gsmLtpCut = 1;
    return 1;
  case 3:
    g_hints.celpCodebookLength = 32;
    g_hints.gsmLtpCut = 1;
    return 1;
  case 4:
    g_hints.celpCodebookLength = value;
    return value;
  default:
    return hint < 1 ? hint - 1 : hint;
  }
}

// The key is the 16-byte MD5 digest of the phrase up to its first NUL, turned into a Blowfish
// schedule. Null when the phrase is null, libcrypto cannot be loaded or allocation fails.
hvdi_key *hvdiNewEncryptionKey(const char *phrase) {
  if (!phrase)
    return nullptr;
  const TBlowfish *calls = LoadBlowfish();
  if (!calls)
    return nullptr;
  MD5Context md5;
  MD5Init(&md5);
  MD5Update(&md5, reinterpret_cast<const unsigned char *>(phrase), std::strlen(phrase));
  unsigned char digest[16];
  MD5Final(digest, &md5);
  hvdi_key *key = new (std::nothrow) hvdi_key;
  if (key) {
    calls->setKey(&key->schedule, 16, digest);
    key->calls = calls;
  }
  return key;
}

void hvdiDeleteEncryptionKey(hvdi_key *key) { delete key; }

int VsSinglePacketEncode(uint8_t *out, int count, const int16_t *in, int outSize,
                         const hvdi_key *key, hvdi_enc_state *state) {
  if (!state || !out || !in || count <= 0 || outSize <= 0)
    return 0;
  uint32_t id = state->codec;
  long need;
  int fs, fb;
  // G.711 and CELP ask for two bytes more room than they write, and other codecs need exactly
  // CodedSize. An id CodedSize does not know gives -1, so the call returns 0. u-law with 160
  // samples needs 162 and writes 160.
  if (id == VsCodecULaw || id == VsCodecALaw)
    need = static_cast<long>(count) + 2;
  else if (id >= VsCodecCelp45 && id <= VsCodecCelp23 && FrameGeometry(id, fs, fb))
    need = CodedSize(id, count) + 2;
  else
    need = CodedSize(id, count);
  if (need < 0 || outSize < need)
    return 0;
  int written = CodeFrames(state, in, count, out);
  if (written <= 0)
    return 0;
  if (key)
    Scramble(key, out, written, BF_ENCRYPT);
  // The sequence counts only packets actually written.
  ++state->sequence;
  return written;
}

int VsSinglePacketDecode(bool reset, uint8_t *in, int inLength, int16_t *out, int outSize,
                         const hvdi_key *key, hvdi_dec_state *state) {
  if (!state)
    return 0;
  // The reset happens even when the rest of the input is then refused.
  if (reset)
    hvdiResetDecoderCodec(state);
  if (!in || !out || inLength <= 0 || outSize <= 0)
    return 0;
  // Unscrambling is in place, so the caller's buffer holds plain data afterwards.
  if (key)
    Scramble(key, in, inLength, BF_DECRYPT);
  uint32_t id = state->codec;
  switch (id) {
  case VsCodecULaw:
    return ulawDecode(in, out, inLength < outSize ? inLength : outSize);
  case VsCodecALaw:
    return alawDecode(in, out, inLength < outSize ? inLength : outSize);
  case VsCodecAdpcm:
    return DecodeAdpcm(in, inLength, out, outSize);
  default:
    return DecodeFrames(state->core, id, in, inLength, out, outSize);
  }
}

// Layout: bytes 0-1 sequence, byte 2 codec id with 0x80 set when scrambled, bytes 3-4 total
// length, bytes 5-6 samples coded, then the coded data; all fields are big-endian.
int hvdiPacketEncode(uint8_t *packet, int count, const int16_t *samples, int size,
                     const hvdi_key *key, hvdi_enc_state *state) {
  if (!packet || !samples || !state || count <= 0 || size <= 0)
    return 0;
  uint32_t id = state->codec;
  // Accepts ids 1 through VsCodecALaw, the same range hvdiPacketIsVoice checks.
  if (id == 0 || id > VsCodecALaw)
    return 0;
  long data = CodedSize(id, count);
  // The sample count field is 16 bits wide.
  if (data <= 0 || count > 0xFFFF || 7 + data > size || 7 + data > 0xFFFF)
    return 0;
  int fs, fb;
  int coded = count;
  if (FrameGeometry(id, fs, fb))
    coded = count / fs * fs;
  int written = CodeFrames(state, samples, count, packet + 7);
  if (written <= 0)
    return 0;
  int length = 7 + written;
  VsPutBE16(packet + 5, static_cast<uint16_t>(coded));
  uint8_t flags = static_cast<uint8_t>(id & 0x7F);
  // Scrambling covers the count field and the data from byte 5. The sequence, flags and length
  // stay readable, so a receiver can check and order packets before unscrambling.
  if (key) {
    Scramble(key, packet + 5, length - 5, BF_ENCRYPT);
    flags |= 0x80;
  }
  // The sequence is written before the increment, so the first packet of a state from
  // hvdiNewEncState carries 0.
  VsPutBE16(packet, state->sequence);
  ++state->sequence;
  packet[2] = flags;
  VsPutBE16(packet + 3, static_cast<uint16_t>(length));
  return length;
}

int hvdiPacketDecode(uint8_t *packet, int length, int16_t *out, int capacity,
                     const hvdi_key *key, hvdi_dec_state *state) {
  if (!packet || !out || !state || length < 7 || capacity <= 0)
    return 0;
  uint16_t seq = VsGetBE16(packet);
  // Duplicates (ahead 0) are decoded again; older packets are dropped without updating
  // lastSequence; a gap resets the decoder before decoding. With last 10, seq 13 resets and seq 5
  // returns 0; last 65535 with seq 0 is the next packet.
  if (state->started) {
    // Serial-number order, so the stream survives the wrap after 65535.
    int16_t ahead = static_cast<int16_t>(static_cast<uint16_t>(seq - state->lastSequence));
    if (ahead < 0)
      return 0;
    if (ahead > 1)
      hvdiResetDecoderCodec(state);
  } else if (seq > state->lastSequence + 1) {
    hvdiResetDecoderCodec(state);
  }
  state->started = 1;
  state->lastSequence = seq;

  uint8_t *payload = packet + 5;
  int payloadLength = length - 5;
  // A scrambled packet decoded without a key is read as it stands.
  if ((packet[2] & 0x80) && key)
    Scramble(key, payload, payloadLength, BF_DECRYPT);
  uint32_t id = packet[2] & 0x7F;
  if (id == 0 || id > VsCodecALaw)
    return 0;
  // The decoder follows the codec each packet names, replacing its core when it changes.
  if (id != state->codec && !hvdiSetDecoderCodec(id, state))
    return 0;

  int c = VsGetBE16(payload);
  const uint8_t *data = payload + 2;
  int dataLength = payloadLength - 2;
  int fs, fb;
  if (FrameGeometry(id, fs, fb)) {
    // The whole frames of c must fit, and the bytes read are limited to the data present. c is
    // returned only when all of it decoded: GSM c 320 with 50 data bytes decodes one frame, 160 <
    // 320, so 0.
    if (c / fs * fs > capacity)
      return 0;
    int bytes = c / fs * fb;
    if (bytes > dataLength)
      bytes = dataLength;
    int got = DecodeFrames(state->core, id, data, bytes, out, capacity);
    return got >= c ? c : 0;
  }
  if (c > capacity)
    return 0;
  if (id == VsCodecAdpcm) {
    // The decoder writes two samples per byte; an odd count still takes a
    // whole byte, which must fit as well.
    int bytes = (c + 1) / 2;
    // The header and at least one data byte must be present; bytes is then cut to the data after
    // the header.
    if (bytes * 2 > capacity || dataLength < 4)
      return 0;
    if (bytes > dataLength - 3)
      bytes = dataLength - 3;
    int got = DecodeAdpcm(data, bytes + 3, out, capacity);
    return got >= c ? c : 0;
  }
  // G.711 takes one byte a sample, so c is returned only when the data held all c bytes.
  int n = c < dataLength ? c : dataLength;
  int got = (id == VsCodecULaw) ? ulawDecode(data, out, n) : alawDecode(data, out, n);
  return got == c ? c : 0;
}

// Checks only the clear header: a codec id in range and a length field equal to the buffer length,
// both of which scrambling leaves untouched.
bool hvdiPacketIsVoice(const uint8_t *buffer, int length) {
  if (!buffer || length < 5)
    return false;
  uint32_t id = buffer[2] & 0x7F;
  int field = VsGetBE16(buffer + 3);
  return id >= 1 && id <= VsCodecALaw && field == length;
}
