/*
 * Implements the MD5 and SHA-1 block functions with their buffered update and padding steps, and
 * keyed digests built on both. Each context keeps a partial 64-byte block, a running length and
 * the chaining words. An update first tops up the partial block, then hashes whole 64-byte blocks
 * straight from the input, then keeps the tail. Finishing appends 0x80, zero fill and the bit
 * length, little-endian for MD5 and big-endian for SHA-1. SHA-1 blocks go to the SHA-extension
 * routine while g_useShaNi is set and to the portable compressor otherwise.
 */
#include "foundation/vsdigestcore.h"

#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace {

// n must lie between 1 and 31, since 32 - n is used as a shift count; every call here passes 1 to
// 30.
inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Bytes 01 02 03 04 load as 0x04030201 here and as 0x01020304 in LoadBE32; the Store functions are
// the matching inverses.
inline uint32_t LoadLE32(const unsigned char *p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

inline uint32_t LoadBE32(const unsigned char *p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

inline void StoreLE32(unsigned char *p, uint32_t v) {
  p[0] = (unsigned char)v;
  p[1] = (unsigned char)(v >> 8);
  p[2] = (unsigned char)(v >> 16);
  p[3] = (unsigned char)(v >> 24);
}

inline void StoreBE32(unsigned char *p, uint32_t v) {
  p[0] = (unsigned char)(v >> 24);
  p[1] = (unsigned char)(v >> 16);
  p[2] = (unsigned char)(v >> 8);
  p[3] = (unsigned char)v;
}

// floor(|sin(i + 1)| * 2^32)
const uint32_t kMD5T[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Expects the message words x in scope. It expands to two statements without braces, so it is used
// only as a whole statement; the first operand receives the result.
#define MD5_STEP(f, a, b, c, d, k, s, i) \
  a += f(b, c, d) + x[k] + kMD5T[i];     \
  a = Rotl(a, s) + b

#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))

}  // namespace

void MD5_Core_Init(uint32_t state[4]) {
  state[0] = 0x67452301;
  state[1] = 0xefcdab89;
  state[2] = 0x98badcfe;
  state[3] = 0x10325476;
}

// Runs four rounds of 16 steps, rotating the roles of a, b, c and d, and reads the message words
// little-endian. The chaining words are then added back into state.
void MD5_Block(uint32_t state[4], const unsigned char block[64]) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i)
    x[i] = LoadLE32(block + 4 * i);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

  MD5_STEP(MD5_F, a, b, c, d, 0, 7, 0);
  MD5_STEP(MD5_F, d, a, b, c, 1, 12, 1);
  MD5_STEP(MD5_F, c, d, a, b, 2, 17, 2);
  MD5_STEP(MD5_F, b, c, d, a, 3, 22, 3);
  MD5_STEP(MD5_F, a, b, c, d, 4, 7, 4);
  MD5_STEP(MD5_F, d, a, b, c, 5, 12, 5);
  MD5_STEP(MD5_F, c, d, a, b, 6, 17, 6);
  MD5_STEP(MD5_F, b, c, d, a, 7, 22, 7);
  MD5_STEP(MD5_F, a, b, c, d, 8, 7, 8);
  MD5_STEP(MD5_F, d, a, b, c, 9, 12, 9);
  MD5_STEP(MD5_F, c, d, a, b, 10, 17, 10);
  MD5_STEP(MD5_F, b, c, d, a, 11, 22, 11);
  MD5_STEP(MD5_F, a, b, c, d, 12, 7, 12);
  MD5_STEP(MD5_F, d, a, b, c, 13, 12, 13);
  MD5_STEP(MD5_F, c, d, a, b, 14, 17, 14);
  MD5_STEP(MD5_F, b, c, d, a, 15, 22, 15);

  MD5_STEP(MD5_G, a, b, c, d, 1, 5, 16);
  MD5_STEP(MD5_G, d, a, b, c, 6, 9, 17);
  MD5_STEP(MD5_G, c, d, a, b, 11, 14, 18);
  MD5_STEP(MD5_G, b, c, d, a, 0, 20, 19);
  MD5_STEP(MD5_G, a, b, c, d, 5, 5, 20);
  MD5_STEP(MD5_G, d, a, b, c, 10, 9, 21);
  MD5_STEP(MD5_G, c, d, a, b, 15, 14, 22);
  MD5_STEP(MD5_G, b, c, d, a, 4, 20, 23);
  MD5_STEP(MD5_G, a, b, c, d, 9, 5, 24);
  MD5_STEP(MD5_G, d, a, b, c, 14, 9, 25);
  MD5_STEP(MD5_G, c, d, a, b, 3, 14, 26);
  MD5_STEP(MD5_G, b, c, d, a, 8, 20, 27);
  MD5_STEP(MD5_G, a, b, c, d, 13, 5, 28);
  MD5_STEP(MD5_G, d, a, b, c, 2, 9, 29);
  MD5_STEP(MD5_G, c, d, a, b, 7, 14, 30);
  MD5_STEP(MD5_G, b, c, d, a, 12, 20, 31);

  MD5_STEP(MD5_H, a, b, c, d, 5, 4, 32);
  MD5_STEP(MD5_H, d, a, b, c, 8, 11, 33);
  MD5_STEP(MD5_H, c, d, a, b, 11, 16, 34);
  MD5_STEP(MD5_H, b, c, d, a, 14, 23, 35);
  MD5_STEP(MD5_H, a, b, c, d, 1, 4, 36);
  MD5_STEP(MD5_H, d, a, b, c, 4, 11, 37);
  MD5_STEP(MD5_H, c, d, a, b, 7, 16, 38);
  MD5_STEP(MD5_H, b, c, d, a, 10, 23, 39);
  MD5_STEP(MD5_H, a, b, c, d, 13, 4, 40);
  MD5_STEP(MD5_H, d, a, b, c, 0, 11, 41);
  MD5_STEP(MD5_H, c, d, a, b, 3, 16, 42);
  MD5_STEP(MD5_H, b, c, d, a, 6, 23, 43);
  MD5_STEP(MD5_H, a, b, c, d, 9, 4, 44);
  MD5_STEP(MD5_H, d, a, b, c, 12, 11, 45);
  MD5_STEP(MD5_H, c, d, a, b, 15, 16, 46);
  MD5_STEP(MD5_H, b, c, d, a, 2, 23, 47);

  MD5_STEP(MD5_I, a, b, c, d, 0, 6, 48);
  MD5_STEP(MD5_I, d, a, b, c, 7, 10, 49);
  MD5_STEP(MD5_I, c, d, a, b, 14, 15, 50);
  MD5_STEP(MD5_I, b, c, d, a, 5, 21, 51);
  MD5_STEP(MD5_I, a, b, c, d, 12, 6, 52);
  MD5_STEP(MD5_I, d, a, b, c, 3, 10, 53);
  MD5_STEP(MD5_I, c, d, a, b, 10, 15, 54);
  MD5_STEP(MD5_I, b, c, d, a, 1, 21, 55);
  MD5_STEP(MD5_I, a, b, c, d, 8, 6, 56);
  MD5_STEP(MD5_I, d, a, b, c, 15, 10, 57);
  MD5_STEP(MD5_I, c, d, a, b, 6, 15, 58);
  MD5_STEP(MD5_I, b, c, d, a, 13, 21, 59);
  MD5_STEP(MD5_I, a, b, c, d, 4, 6, 60);
  MD5_STEP(MD5_I, d, a, b, c, 11, 10, 61);
  MD5_STEP(MD5_I, c, d, a, b, 2, 15, 62);
  MD5_STEP(MD5_I, b, c, d, a, 9, 21, 63);

  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

void MD5Init(MD5Context *ctx) {
  if (!ctx)
    return;
  MD5_Core_Init(ctx->MD5_Core_State);
  ctx->blockUsed = 0;
  ctx->totalLow = 0;
  ctx->totalHigh = 0;
}

void MD5Update(MD5Context *ctx, const unsigned char *data, size_t length) {
  if (!ctx || !data || length == 0)
    return;
  // The byte count is kept as two 32-bit halves and wraps past 2^64 bytes.
  uint64_t total = (uint64_t(ctx->totalHigh) << 32) | ctx->totalLow;
  total += length;
  ctx->totalLow = (uint32_t)total;
  ctx->totalHigh = (uint32_t)(total >> 32);

  if (ctx->blockUsed) {
    size_t take = 64 - ctx->blockUsed;
    if (take > length)
      take = length;
    memcpy(ctx->block + ctx->blockUsed, data, take);
    ctx->blockUsed += (uint32_t)take;
    data += take;
    length -= take;
    // The input did not fill the partial block, so nothing is hashed yet.
    if (ctx->blockUsed < 64)
      return;
    MD5_Block(ctx->MD5_Core_State, ctx->block);
    ctx->blockUsed = 0;
  }
  // Whole blocks are hashed straight from the caller's data without copying.
  while (length >= 64) {
    MD5_Block(ctx->MD5_Core_State, data);
    data += 64;
    length -= 64;
  }
  if (length) {
    memcpy(ctx->block, data, length);
    ctx->blockUsed = (uint32_t)length;
  }
}

void MD5Final(unsigned char digest[16], MD5Context *ctx) {
  if (!ctx || !digest)
    return;
  // The byte count times 8: for example, 3 bytes give 24.
  uint64_t bits = ((uint64_t(ctx->totalHigh) << 32) | ctx->totalLow) << 3;
  unsigned char *b = ctx->block;
  uint32_t used = ctx->blockUsed;
  b[used++] = 0x80;
  // The 8-byte length needs bytes 56 to 63. With 60 bytes held, 0x80 lands at 60 and used becomes
  // 61, so an extra zero-padded block is hashed first; with 55 held, used becomes 56 and
  // everything fits in one block.
  if (used > 56) {
    memset(b + used, 0, 64 - used);
    MD5_Block(ctx->MD5_Core_State, b);
    used = 0;
  }
  memset(b + used, 0, 56 - used);
  StoreLE32(b + 56, (uint32_t)bits);
  StoreLE32(b + 60, (uint32_t)(bits >> 32));
  MD5_Block(ctx->MD5_Core_State, b);
  // Only the buffer index is reset; the counts and state keep their finished values.
  ctx->blockUsed = 0;
  for (int i = 0; i < 4; ++i)
    StoreLE32(digest + 4 * i, ctx->MD5_Core_State[i]);
}

// ---- SHA-1 ----

int SHA1Reset(SHA1Context *ctx) {
  if (!ctx)
    return shaNull;
  ctx->Length_Low = 0;
  ctx->Length_High = 0;
  ctx->Message_Block_Index = 0;
  ctx->Intermediate_Hash[0] = 0x67452301;
  ctx->Intermediate_Hash[1] = 0xEFCDAB89;
  ctx->Intermediate_Hash[2] = 0x98BADCFE;
  ctx->Intermediate_Hash[3] = 0x10325476;
  ctx->Intermediate_Hash[4] = 0xC3D2E1F0;
  ctx->Computed = 0;
  ctx->Corrupted = 0;
  return shaSuccess;
}

namespace {

// w is a 16-word ring. SHA1_W(t) overwrites slot t&15 using slots (t+13), (t+8) and (t+2) mod 16,
// which hold w[t-3], w[t-8] and w[t-14], while slot t&15 itself still holds w[t-16].
void Sha1Compress(uint32_t h[5], const unsigned char *block) {
  uint32_t w[16];
  for (int t = 0; t < 16; ++t)
    w[t] = LoadBE32(block + 4 * t);
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];

#define SHA1_W(t) \
  (w[(t)&15] = Rotl(w[((t) + 13) & 15] ^ w[((t) + 8) & 15] ^ w[((t) + 2) & 15] ^ w[(t)&15], 1))
#define SHA1_ROUND(f, k, wt)                         \
  do {                                               \
    uint32_t tmp = Rotl(a, 5) + (f) + e + (k) + (wt); \
    e = d;                                           \
    d = c;                                           \
    c = Rotl(b, 30);                                 \
    b = a;                                           \
    a = tmp;                                         \
  } while (0)

  // Four stages of 20 rounds each, with their own function and constant; only the first 16 rounds
  // use the loaded words directly.
  for (int t = 0; t < 16; ++t)
    SHA1_ROUND((d ^ (b & (c ^ d))), 0x5A827999u, w[t]);
  for (int t = 16; t < 20; ++t)
    SHA1_ROUND((d ^ (b & (c ^ d))), 0x5A827999u, SHA1_W(t));
  for (int t = 20; t < 40; ++t)
    SHA1_ROUND((b ^ c ^ d), 0x6ED9EBA1u, SHA1_W(t));
  for (int t = 40; t < 60; ++t)
    SHA1_ROUND(((b & c) | (d & (b | c))), 0x8F1BBCDCu, SHA1_W(t));
  for (int t = 60; t < 80; ++t)
    SHA1_ROUND((b ^ c ^ d), 0xCA62C1D6u, SHA1_W(t));
#undef SHA1_W
#undef SHA1_ROUND

  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
}

#if defined(__x86_64__)
// SHA-1 with the SHA extensions: four rounds per instruction, the message
// schedule in the vector unit.
__attribute__((target("sha,sse4.1,ssse3"))) void Sha1CompressNi(uint32_t h[5],
                                                                 const unsigned char *p,
                                                                 size_t blocks) {
  // The shuffle mask reverses the 16 bytes of each load, giving big-endian words. Shuffle 0x1B
  // reverses the four lanes so h[0] sits in the top lane, and e goes in the top lane as well. Each
  // of the 20 iterations runs four rounds, so one block takes 80 rounds; msg is a ring of four
  // schedule vectors indexed by k&3.
  const __m128i byteSwap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128((const __m128i *)h), 0x1B);
  __m128i e0 = _mm_set_epi32((int)h[4], 0, 0, 0);
  for (; blocks; --blocks, p += 64) {
    const __m128i abcdSave = abcd, eSave = e0;
    __m128i msg[4], e[2];
    e[0] = e0;
    e[1] = _mm_setzero_si128();
#pragma GCC unroll 20
    for (int k = 0; k < 20; ++k) {
      if (k < 4)
        msg[k] = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(p + 16 * k)), byteSwap);
      __m128i &cur = e[k & 1];
      cur = k == 0 ? _mm_add_epi32(cur, msg[0]) : _mm_sha1nexte_epu32(cur, msg[k & 3]);
      e[(k + 1) & 1] = abcd;
      if (k >= 3 && k <= 18)
        msg[(k + 1) & 3] = _mm_sha1msg2_epu32(msg[(k + 1) & 3], msg[k & 3]);
      // The round selector must be a compile-time immediate, hence the switch. Iterations 0 to 4
      // use selector 0, 5 to 9 selector 1, and so on.
      switch (k / 5) {
        case 0: abcd = _mm_sha1rnds4_epu32(abcd, cur, 0); break;
        case 1: abcd = _mm_sha1rnds4_epu32(abcd, cur, 1); break;
        case 2: abcd = _mm_sha1rnds4_epu32(abcd, cur, 2); break;
        default: abcd = _mm_sha1rnds4_epu32(abcd, cur, 3); break;
      }
      if (k >= 1 && k <= 16)
        msg[(k + 3) & 3] = _mm_sha1msg1_epu32(msg[(k + 3) & 3], msg[k & 3]);
      if (k >= 2 && k <= 17)
        msg[(k + 2) & 3] = _mm_xor_si128(msg[(k + 2) & 3], msg[k & 3]);
    }
    // The saved chaining words are folded back after each block, as in the feedforward of
    // Sha1Compress.
    e0 = _mm_sha1nexte_epu32(e[0], eSave);
    abcd = _mm_add_epi32(abcd, abcdSave);
  }
  _mm_storeu_si128((__m128i *)h, _mm_shuffle_epi32(abcd, 0x1B));
  h[4] = (uint32_t)_mm_extract_epi32(e0, 3);
}

// Requires SSE4.1 and SSSE3 from leaf 1, matching Sha1CompressNi's target attribute, and bit 29 of
// EBX from leaf 7, subleaf 0.
bool CpuHasShaNi() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_SSE4_1) || !(c & bit_SSSE3))
    return false;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d))
    return false;
  return (b & (1u << 29)) != 0;
}
#endif

// Fixed during static initialization; it stays false on other architectures.
bool g_useShaNi = [] {
#if defined(__x86_64__)
  return CpuHasShaNi();
#else
  return false;
#endif
}();

// Blocks are handed over all at once so the vector routine keeps its state in registers between
// blocks.
void Sha1CompressBlocks(uint32_t h[5], const unsigned char *p, size_t blocks) {
#if defined(__x86_64__)
  if (g_useShaNi) {
    Sha1CompressNi(h, p, blocks);
    return;
  }
#endif
  for (; blocks; --blocks, p += 64)
    Sha1Compress(h, p);
}

// Adds length bytes to the bit count; false when the 64-bit count overflows.
bool Sha1AddLength(SHA1Context *ctx, size_t length) {
  uint64_t bits = (uint64_t(ctx->Length_High) << 32) | ctx->Length_Low;
  // length times 8 must fit in 64 bits, and the sum must not wrap; in either case the count is
  // left unchanged.
  if (length > (UINT64_MAX >> 3))
    return false;
  uint64_t add = uint64_t(length) << 3;
  if (bits + add < bits)
    return false;
  bits += add;
  ctx->Length_Low = (uint32_t)bits;
  ctx->Length_High = (uint32_t)(bits >> 32);
  return true;
}

}  // namespace

bool VsDigestUseHardware(bool use) {
#if defined(__x86_64__)
  // Hardware can be switched on only when the CPU supports it; the setting in force is returned.
  g_useShaNi = use && CpuHasShaNi();
#else
  (void)use;
#endif
  return g_useShaNi;
}

void SHA1ProcessMessageBlock(SHA1Context *ctx) {
  Sha1CompressBlocks(ctx->Intermediate_Hash, ctx->Message_Block, 1);
  ctx->Message_Block_Index = 0;
}

int SHA1Input(SHA1Context *ctx, const unsigned char *data, size_t length) {
  // A zero length succeeds before the null checks, even with a null context.
  if (!length)
    return shaSuccess;
  if (!ctx || !data)
    return shaNull;
  // Input after SHA1Result also marks the context failed, so every later call fails as well.
  if (ctx->Computed) {
    ctx->Corrupted = shaStateError;
    return shaStateError;
  }
  // Once set, Corrupted is returned by every later call until SHA1Reset.
  if (ctx->Corrupted)
    return ctx->Corrupted;
  if (!Sha1AddLength(ctx, length)) {
    ctx->Corrupted = 1;
    return ctx->Corrupted;
  }
  if (ctx->Message_Block_Index) {
    size_t take = 64 - (size_t)ctx->Message_Block_Index;
    if (take > length)
      take = length;
    memcpy(ctx->Message_Block + ctx->Message_Block_Index, data, take);
    ctx->Message_Block_Index = (int16_t)(ctx->Message_Block_Index + take);
    data += take;
    length -= take;
    if (ctx->Message_Block_Index < 64)
      return shaSuccess;
    SHA1ProcessMessageBlock(ctx);
  }
  if (length >= 64) {
    Sha1CompressBlocks(ctx->Intermediate_Hash, data, length / 64);
    // For example, 150 bytes make 2 blocks: data advances by 128 and 22 bytes are kept.
    data += length & ~size_t(63);
    length &= 63;
  }
  if (length) {
    memcpy(ctx->Message_Block, data, length);
    ctx->Message_Block_Index = (int16_t)length;
  }
  return shaSuccess;
}

void SHA1PadMessage(SHA1Context *ctx) {
  int i = ctx->Message_Block_Index;
  ctx->Message_Block[i++] = 0x80;
  // This mirrors MD5Final: with more than 55 bytes held, the length does not fit, so one extra
  // block is hashed.
  if (i > 56) {
    memset(ctx->Message_Block + i, 0, 64 - i);
    SHA1ProcessMessageBlock(ctx);
    i = 0;
  }
  memset(ctx->Message_Block + i, 0, 56 - i);
  StoreBE32(ctx->Message_Block + 56, ctx->Length_High);
  StoreBE32(ctx->Message_Block + 60, ctx->Length_Low);
  SHA1ProcessMessageBlock(ctx);
}

int SHA1Result(SHA1Context *ctx, unsigned char digest[SHA1HashSize]) {
  if (!ctx || !digest)
    return shaNull;
  if (ctx->Corrupted)
    return ctx->Corrupted;
  // Computed makes a repeated call return the same digest without padding again.
  if (!ctx->Computed) {
    SHA1PadMessage(ctx);
    // The message may hold key material: clear it once it is hashed.
    memset(ctx->Message_Block, 0, sizeof ctx->Message_Block);
    ctx->Length_Low = 0;
    ctx->Length_High = 0;
    ctx->Computed = 1;
  }
  for (int i = 0; i < 5; ++i)
    StoreBE32(digest + 4 * i, ctx->Intermediate_Hash[i]);
  return shaSuccess;
}

// ---- keyed digests ----

namespace {

// Both adapters give KeyedDigest the same Start, Add and Finish calls, plus the digest size as
// kSize.
struct Md5Hash {
  enum { kSize = 16 };
  MD5Context ctx;
  void Start() { MD5Init(&ctx); }
  void Add(const unsigned char *p, size_t n) { MD5Update(&ctx, p, n); }
  void Finish(unsigned char *out) { MD5Final(out, &ctx); }
};

struct Sha1Hash {
  enum { kSize = 20 };
  SHA1Context ctx;
  void Start() { SHA1Reset(&ctx); }
  void Add(const unsigned char *p, size_t n) { SHA1Input(&ctx, p, n); }
  void Finish(unsigned char *out) { SHA1Result(&ctx, out); }
};

// outerLength is how many bytes of the inner digest enter the outer hash;
// longKeyLength how many bytes of a long key's hash stand for the key.
template <class H>
bool KeyedDigest(const unsigned char *text, size_t textLength, const unsigned char *key,
                 size_t keyLength, unsigned char *digest, size_t outerLength,
                 size_t longKeyLength) {
  // kEmpty gives a valid pointer when text or key is null with a length of 0.
  static const unsigned char kEmpty[1] = {0};
  if (!digest)
    return false;
  // Null data with a non-zero length zeroes the whole digest and returns false.
  if ((!text && textLength) || (!key && keyLength)) {
    memset(digest, 0, H::kSize);
    return false;
  }
  if (!text)
    text = kEmpty;
  if (!key)
    key = kEmpty;

  unsigned char keyHash[H::kSize];
  H h;
  // Keys longer than 64 bytes are replaced by their hash, and only longKeyLength bytes of that
  // hash are used. For example, a 100-byte key in hmac_sha1 becomes the first 4 bytes of its
  // SHA-1.
  if (keyLength > 64) {
    h.Start();
    h.Add(key, keyLength);
    h.Finish(keyHash);
    key = keyHash;
    keyLength = longKeyLength;
  }
  unsigned char pad[64];
  memset(pad, 0, sizeof pad);
  // The key is zero-filled to 64 bytes and XORed with 0x36 to form the inner pad.
  memcpy(pad, key, keyLength);
  for (unsigned char &c : pad)
    c ^= 0x36;
  unsigned char inner[H::kSize];
  h.Start();
  h.Add(pad, 64);
  h.Add(text, textLength);
  h.Finish(inner);

  // XORing with 0x36 ^ 0x5C turns key ^ 0x36 into key ^ 0x5C without copying the key again.
  for (unsigned char &c : pad)
    c ^= 0x36 ^ 0x5C;
  h.Start();
  h.Add(pad, 64);
  h.Add(inner, outerLength);
  h.Finish(digest);

  // The pads, the inner digest, the key hash and the hash context are all wiped before returning.
  memset(pad, 0, sizeof pad);
  memset(inner, 0, sizeof inner);
  memset(keyHash, 0, sizeof keyHash);
  memset(&h, 0, sizeof h);
  return true;
}

}  // namespace

bool hmac_md5(const unsigned char *text, size_t textLength, const unsigned char *key,
              size_t keyLength, unsigned char digest[16]) {
  // Only the first 4 bytes of the inner digest enter the outer hash, and a long key stands for 4
  // bytes of its hash.
  return KeyedDigest<Md5Hash>(text, textLength, key, keyLength, digest, 4, 4);
}

bool hmac_sha1(const unsigned char *text, size_t textLength, const unsigned char *key,
               size_t keyLength, unsigned char digest[20]) {
  return KeyedDigest<Sha1Hash>(text, textLength, key, keyLength, digest, 4, 4);
}

bool hmac_sha1_rfc2104(const unsigned char *text, size_t textLength, const unsigned char *key,
                       size_t keyLength, unsigned char digest[20]) {
  // The full 20-byte inner digest enters the outer hash, and a long key stands for its full
  // 20-byte hash.
  return KeyedDigest<Sha1Hash>(text, textLength, key, keyLength, digest, 20, 20);
}
