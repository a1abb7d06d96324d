/*
 * Provides the DES and AES block transforms and the key-text derivation the cipher filters build
 * on. The DES tables are expanded on first use into merged S-box/permutation lookups and
 * byte-indexed permutation lookups. deskey turns an 8-byte key into 32 round words; des1key,
 * des2key and des3key arrange three such schedules, and Ddes, D2des and D3des run a block through
 * them in order. makekey, make2key and make3key fold a text into the default key with those same
 * block functions. AES needs aessetup, then aeskeyschedule, then aesprocess or aesprocessblocks,
 * with aeswipe to clear; the block calls choose table rounds or processor instructions by one
 * shared flag that VsCipherUseHardware changes.
 */
#include "foundation/vsciphercore.h"

#include <cassert>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace {

// Reads four bytes as a big-endian word, so bytes 01 02 03 04 give 0x01020304; block and key bytes
// pass through this and StoreBE32, so results do not depend on host byte order.
inline uint32_t LoadBE32(const unsigned char *p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

inline void StoreBE32(unsigned char *p, uint32_t v) {
  p[0] = (unsigned char)(v >> 24);
  p[1] = (unsigned char)(v >> 16);
  p[2] = (unsigned char)(v >> 8);
  p[3] = (unsigned char)v;
}

// ---- DES tables (bit numbers count from 1 at the most significant bit) ----

const unsigned char kIP[64] = {
    58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
    62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
    57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
    61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7,
};

// Read only while building sp: output bit i+1 of the P step takes bit kP[i] of the S-box output.
const unsigned char kP[32] = {
    16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
    2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25,
};

// Read by deskey: entries 0..27 pick the bits of C, entries 28..55 those of D; no multiple of 8
// appears, so bits 8, 16, ..., 64 of the key are never read.
const unsigned char kPC1[56] = {
    57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
    35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
    46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4,
};

// Picks 48 of the 56 bits of C||D for each round key; the numbers run 1..56, with bit 1 the top
// bit of C.
const unsigned char kPC2[48] = {
    14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
    26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
    51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32,
};

// Left rotations of C and D before each round; they add up to 28, so after round 16 both halves
// are back where PC-1 put them.
const unsigned char kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

// Each S-box is 4 rows of 16 entries stored row after row, indexed as row * 16 + col.
const unsigned char kS[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,
     0,  15, 7,  4, 14, 2,  13, 1,  10, 6,  12, 11, 9,  5,  3, 8,
     4,  1,  14, 8, 13, 6,  2,  11, 15, 12, 9,  7,  3,  10, 5, 0,
     15, 12, 8,  2, 4,  9,  1,  7,  5,  11, 3,  14, 10, 0,  6, 13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7, 2,  13, 12, 0, 5,  10,
     3,  13, 4,  7,  15, 2,  8,  14, 12, 0, 1,  10, 6,  9, 11, 5,
     0,  14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,  9,  3, 2,  15,
     13, 8,  10, 1,  3,  15, 4,  2,  11, 6, 7,  12, 0,  5, 14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,
     13, 7,  0,  9,  3, 4,  6,  10, 2,  8,  5,  14, 12, 11, 15, 1,
     13, 6,  4,  9,  8, 15, 3,  0,  11, 1,  2,  12, 5,  10, 14, 7,
     1,  10, 13, 0,  6, 9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3, 0,  6,  9,  10, 1,  2, 8, 5,  11, 12, 4,  15,
     13, 8,  11, 5, 6,  15, 0,  3,  4,  7, 2, 12, 1,  10, 14, 9,
     10, 6,  9,  0, 12, 11, 7,  13, 15, 1, 3, 14, 5,  2,  8,  4,
     3,  15, 0,  6, 10, 1,  13, 8,  9,  4, 5, 11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6,  8,  5,  3,  15, 13, 0, 14, 9,
     14, 11, 2,  12, 4,  7,  13, 1,  5,  0,  15, 10, 3,  9, 8,  6,
     4,  2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,  6,  3, 0,  14,
     11, 8,  12, 7,  1,  14, 2,  13, 6,  15, 0,  9,  10, 4, 5,  3},
    {12, 1,  10, 15, 9, 2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11,
     10, 15, 4,  2,  7, 12, 9,  5,  6,  1,  13, 14, 0,  11, 3,  8,
     9,  14, 15, 5,  2, 8,  12, 3,  7,  0,  4,  10, 1,  13, 11, 6,
     4,  3,  2,  12, 9, 5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0, 8,  13, 3,  12, 9, 7,  5,  10, 6, 1,
     13, 0,  11, 7,  4,  9, 1,  10, 14, 3,  5, 12, 2,  15, 8, 6,
     1,  4,  11, 13, 12, 3, 7,  14, 10, 15, 6, 8,  0,  5,  9, 2,
     6,  11, 13, 8,  1,  4, 10, 7,  9,  5,  0, 15, 14, 2,  3, 12},
    {13, 2,  8,  4, 6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7,
     1,  15, 13, 8, 10, 3,  7,  4,  12, 5,  6,  11, 0,  14, 9,  2,
     7,  11, 4,  1, 9,  12, 14, 2,  0,  6,  10, 13, 15, 3,  5,  8,
     2,  1,  14, 7, 4,  10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11},
};

// Tables derived once from the ones above: the S-boxes merged with P, and the
// initial and final permutations split into byte lookups.
struct DesTables {
  // sp[k][v] is S-box k applied to the 6-bit input v, its 4-bit output placed in nibble k counting
  // from the top, then passed through P; the round function becomes eight lookups xor-ed together.
  uint32_t sp[8][64];
  // ip[b][v] and fp[b][v] permute a 64-bit word whose only nonzero byte is byte b (0 = top) with
  // value v; a bit permutation distributes over OR, so OR-ing eight lookups permutes a whole word.
  uint64_t ip[8][256];
  uint64_t fp[8][256];

  DesTables() {
    for (int k = 0; k < 8; ++k) {
      for (int v = 0; v < 64; ++v) {
        // The outer two bits of the 6-bit input choose the row and the middle four the column; v =
        // 0x21 (binary 100001) gives row 3, column 0, entry 48.
        int row = ((v >> 4) & 2) | (v & 1);
        int col = (v >> 1) & 0xF;
        uint32_t s = uint32_t(kS[k][row * 16 + col]) << (28 - 4 * k);
        uint32_t p = 0;
        // Moves each set bit of s to where P sends it: output bit i+1 is input bit kP[i].
        for (int i = 0; i < 32; ++i)
          if (s & (0x80000000u >> (kP[i] - 1)))
            p |= 0x80000000u >> i;
        sp[k][v] = p;
      }
    }
    unsigned char fpTable[64];
    // Inverts kIP: IP output bit i+1 comes from input bit kIP[i], and this table sends bit i+1
    // back to position kIP[i], so fp undoes ip exactly.
    for (int i = 0; i < 64; ++i)
      fpTable[kIP[i] - 1] = (unsigned char)(i + 1);
    BuildPermutation(kIP, ip);
    BuildPermutation(fpTable, fp);
  }

  static void BuildPermutation(const unsigned char perm[64], uint64_t out[8][256]) {
    for (int b = 0; b < 8; ++b) {
      for (int v = 0; v < 256; ++v) {
        // Places v in byte b of an otherwise zero word; perm[i] is the 1-based input bit (1 = top)
        // that becomes output bit i+1.
        uint64_t in = uint64_t(v) << (56 - 8 * b);
        uint64_t o = 0;
        for (int i = 0; i < 64; ++i)
          if (in & (uint64_t(1) << (64 - perm[i])))
            o |= uint64_t(1) << (63 - i);
        out[b][v] = o;
      }
    }
  }
};

// Built on the first call and kept for the rest of the process; the DES functions reach the tables
// through here.
const DesTables &Des() {
  static const DesTables tables;
  return tables;
}

inline uint64_t Permute(const uint64_t t[8][256], uint64_t x) {
  return t[0][x >> 56] | t[1][(x >> 48) & 0xFF] | t[2][(x >> 40) & 0xFF] |
         t[3][(x >> 32) & 0xFF] | t[4][(x >> 24) & 0xFF] | t[5][(x >> 16) & 0xFF] |
         t[6][(x >> 8) & 0xFF] | t[7][x & 0xFF];
}

// k0 holds the first 24 bits of the round key and k1 the last 24, four 6-bit groups each as deskey
// stores them. Groups 1 and 8 wrap around r: group 1 is bit 32 followed by bits 1..5, group 8 is
// bits 28..32 followed by bit 1.
inline uint32_t DesF(const uint32_t sp[8][64], uint32_t r, uint32_t k0, uint32_t k1) {
  // The eight 6-bit groups of the expansion E(r), each xor-ed with its key group.
  return sp[0][((((r & 1) << 5) | (r >> 27)) ^ (k0 >> 18)) & 0x3F] ^
         sp[1][((r >> 23) ^ (k0 >> 12)) & 0x3F] ^ sp[2][((r >> 19) ^ (k0 >> 6)) & 0x3F] ^
         sp[3][((r >> 15) ^ k0) & 0x3F] ^ sp[4][((r >> 11) ^ (k1 >> 18)) & 0x3F] ^
         sp[5][((r >> 7) ^ (k1 >> 12)) & 0x3F] ^ sp[6][((r >> 3) ^ (k1 >> 6)) & 0x3F] ^
         sp[7][((((r & 0x1F) << 1) | (r >> 31)) ^ k1) & 0x3F];
}

// Runs the 16 rounds two at a time so l and r trade roles rather than being swapped; ks must hold
// 32 words, two consecutive words per round.
inline void DesBlock(const DesTables &t, uint32_t block[2], const uint32_t *ks) {
  uint64_t x = Permute(t.ip, (uint64_t(block[0]) << 32) | block[1]);
  uint32_t l = uint32_t(x >> 32), r = uint32_t(x);
  for (int i = 0; i < 16; i += 2) {
    l ^= DesF(t.sp, r, ks[2 * i], ks[2 * i + 1]);
    r ^= DesF(t.sp, l, ks[2 * i + 2], ks[2 * i + 3]);
  }
  // The halves go in as r then l because the last round leaves them crossed; this uncrosses them
  // before the final permutation.
  x = Permute(t.fp, (uint64_t(r) << 32) | l);
  block[0] = uint32_t(x >> 32);
  block[1] = uint32_t(x);
}

inline void LoadBlocks(const unsigned char *p, uint32_t *w, int n) {
  for (int i = 0; i < n; ++i)
    w[i] = LoadBE32(p + 4 * i);
}

inline void StoreBlocks(unsigned char *p, const uint32_t *w, int n) {
  for (int i = 0; i < n; ++i)
    StoreBE32(p + 4 * i, w[i]);
}

inline void Exchange(uint32_t &a, uint32_t &b) {
  uint32_t t = a;
  a = b;
  b = t;
}

}  // namespace

// des1key reads its first 8 bytes, des2key the first 16 and des3key all 24; FoldKeyText also
// starts each derived key from its first width bytes.
const unsigned char kDesDefaultKey[24] = {
    0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98,
    0x76, 0x54, 0x32, 0x10, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67,
};

// Packs the key big-endian, so bit 1 in the tables' numbering is the top bit of k.
void deskey(const unsigned char key[8], PROCESS direction, DesSchedule schedule) {
  uint64_t k = (uint64_t(LoadBE32(key)) << 32) | LoadBE32(key + 4);
  // PC-1 into two 28-bit halves C and D.
  uint32_t c = 0, d = 0;
  for (int i = 0; i < 28; ++i) {
    if (k & (uint64_t(1) << (64 - kPC1[i])))
      c |= 1u << (27 - i);
    if (k & (uint64_t(1) << (64 - kPC1[28 + i])))
      d |= 1u << (27 - i);
  }
  uint32_t rounds[16][2];
  for (int round = 0; round < 16; ++round) {
    for (int s = 0; s < kShifts[round]; ++s) {
      // 28-bit left rotation; the mask drops the bit shifted out above bit 27.
      c = ((c << 1) | (c >> 27)) & 0x0FFFFFFF;
      d = ((d << 1) | (d >> 27)) & 0x0FFFFFFF;
    }
    uint64_t cd = (uint64_t(c) << 28) | d;  // bits 1..56 of C||D, bit 1 at 2^55
    uint64_t sub = 0;                        // 48 bits, bit 1 at 2^47
    for (int i = 0; i < 48; ++i)
      if (cd & (uint64_t(1) << (56 - kPC2[i])))
        sub |= uint64_t(1) << (47 - i);
    // Splits the 48-bit round key into two 24-bit words, high half first, which is the layout DesF
    // reads as k0 and k1.
    rounds[round][0] = uint32_t(sub >> 24) & 0xFFFFFF;
    rounds[round][1] = uint32_t(sub) & 0xFFFFFF;
  }
  // A decryption schedule is the encryption one with its rounds reversed, since the same network
  // run with reversed round keys inverts the block.
  for (int round = 0; round < 16; ++round) {
    int from = direction == EN0 ? round : 15 - round;
    schedule[2 * round] = rounds[from][0];
    schedule[2 * round + 1] = rounds[from][1];
  }
}

// Single DES on a block already loaded as two words; the schedule's direction decides whether it
// encrypts or decrypts.
void desfunc(uint32_t block[2], const DesSchedule schedule) { DesBlock(Des(), block, schedule); }

// The second schedule runs the opposite way on the same key, so the first two stages cancel and
// the three together equal one DES in the chosen direction.
void des1key(const unsigned char key[8], PROCESS direction, DesSchedules *s) {
  PROCESS other = direction == EN0 ? DE1 : EN0;
  deskey(key, direction, s->first);
  deskey(key, other, s->second);
  memcpy(s->third, s->first, sizeof s->third);
}

// For decryption the outer stages decrypt with key 1 and the middle one encrypts with key 2, which
// inverts E(K1), D(K2), E(K1); the keys need no reordering because key 1 is at both ends.
void des2key(const unsigned char key[16], PROCESS direction, DesSchedules *s) {
  PROCESS other = direction == EN0 ? DE1 : EN0;
  deskey(key, direction, s->first);
  deskey(key + 8, other, s->second);
  memcpy(s->third, s->first, sizeof s->third);
}

// Decryption puts the third key first and the first key last, each stage running opposite to
// encryption, so the stages are undone in reverse order.
void des3key(const unsigned char key[24], PROCESS direction, DesSchedules *s) {
  if (direction == EN0) {
    deskey(key, EN0, s->first);
    deskey(key + 8, DE1, s->second);
    deskey(key + 16, EN0, s->third);
  } else {
    deskey(key + 16, DE1, s->first);
    deskey(key + 8, EN0, s->second);
    deskey(key, DE1, s->third);
  }
}

void Ddes(unsigned char block[8], const DesSchedules *s) {
  const DesTables &t = Des();
  uint32_t w[2];
  LoadBlocks(block, w, 2);
  DesBlock(t, w, s->first);
  DesBlock(t, w, s->second);
  DesBlock(t, w, s->third);
  StoreBlocks(block, w, 2);
}

// Two DES blocks side by side; swapping w[1] and w[2] crosses the right half of block one with the
// left half of block two between stages. The swap is its own inverse, so schedules from des2key
// with DE1 make this same sequence decrypt.
void D2des(unsigned char block[16], const DesSchedules *s) {
  const DesTables &t = Des();
  uint32_t w[4];
  LoadBlocks(block, w, 4);
  DesBlock(t, w, s->first);
  DesBlock(t, w + 2, s->first);
  Exchange(w[1], w[2]);
  DesBlock(t, w, s->second);
  DesBlock(t, w + 2, s->second);
  Exchange(w[1], w[2]);
  DesBlock(t, w, s->third);
  DesBlock(t, w + 2, s->third);
  StoreBlocks(block, w, 4);
}

// Three blocks; w[1]/w[2] cross the first and second blocks and w[3]/w[4] the second and third,
// and decryption reuses the sequence as in D2des.
void D3des(unsigned char block[24], const DesSchedules *s) {
  const DesTables &t = Des();
  uint32_t w[6];
  LoadBlocks(block, w, 6);
  DesBlock(t, w, s->first);
  DesBlock(t, w + 2, s->first);
  DesBlock(t, w + 4, s->first);
  Exchange(w[1], w[2]);
  Exchange(w[3], w[4]);
  DesBlock(t, w, s->second);
  DesBlock(t, w + 2, s->second);
  DesBlock(t, w + 4, s->second);
  Exchange(w[1], w[2]);
  Exchange(w[3], w[4]);
  DesBlock(t, w, s->third);
  DesBlock(t, w + 2, s->third);
  DesBlock(t, w + 4, s->third);
  StoreBlocks(block, w, 6);
}

namespace {

// Folds the text into the default key of the given width: xor up to one
// key-width of 7-bit characters into the key, encrypt the key with itself as
// the wide block under the default key, repeat until the text is used up (at
// least once).
void FoldKeyText(const char *text, unsigned char *key, size_t width) {
  DesSchedules s;
  void (*block)(unsigned char *, const DesSchedules *);
  // The width selects both the schedule layout and the block function, so the key is encrypted as
  // one block of its own width; any width other than 16 or 24 takes the 8-byte path.
  if (width == 24) {
    des3key(kDesDefaultKey, EN0, &s);
    block = D3des;
  } else if (width == 16) {
    des2key(kDesDefaultKey, EN0, &s);
    block = D2des;
  } else {
    des1key(kDesDefaultKey, EN0, &s);
    block = Ddes;
  }
  memcpy(key, kDesDefaultKey, width);
  if (!text)
    text = "";
  // The loop runs at least once, so a null or empty text yields the default key encrypted once. A
  // 20-character text with width 8 is taken 8, 8 and 4 characters at a time, with the key
  // encrypted after each: three passes.
  size_t remaining = strlen(text);
  do {
    size_t take = remaining < width ? remaining : width;
    for (size_t i = 0; i < take; ++i)
      key[i] ^= (unsigned char)(text[i] & 0x7F);
    text += take;
    remaining -= take;
    block(key, &s);
  } while (remaining > 0);
  // Clears the schedules derived from the default key before returning.
  memset(&s, 0, sizeof s);
}

}  // namespace

void makekey(const char *text, unsigned char key[8]) { FoldKeyText(text, key, 8); }
void make2key(const char *text, unsigned char key[16]) { FoldKeyText(text, key, 16); }
void make3key(const char *text, unsigned char key[24]) { FoldKeyText(text, key, 24); }

// ---- AES ----

struct AesTables {
  // sbox and inv are inverse permutations of 0..255: inv[sbox[x]] equals x for every x.
  unsigned char sbox[256];
  unsigned char inv[256];
  // te[r] and td[r] hold the same column words rotated right by 8*r bits, so a round step is four
  // lookups and xors per column.
  uint32_t te[4][256];
  uint32_t td[4][256];

  // Multiplies in GF(2^8) by shift and add: each step doubles a, folding the bit shifted out back
  // in with 0x1B. Mul(0x80, 2) shifts 0x80 to 0x00, xors 0x1B and returns 0x1B.
  static unsigned char Mul(unsigned char a, unsigned char b) {
    unsigned char r = 0;
    while (b) {
      if (b & 1)
        r ^= a;
      a = (unsigned char)((a << 1) ^ ((a & 0x80) ? 0x1B : 0));
      b >>= 1;
    }
    return r;
  }

  AesTables() {
    // S-box: multiplicative inverse in GF(2^8) mod 0x11B, then the affine map.
    for (int x = 0; x < 256; ++x) {
      unsigned char invx = 0;
      // Brute-force search, run once per process; zero has no inverse and keeps 0.
      if (x)
        for (int y = 1; y < 256; ++y)
          if (Mul((unsigned char)x, (unsigned char)y) == 1) {
            invx = (unsigned char)y;
            break;
          }
      unsigned char s = invx;
      for (int r = 1; r <= 4; ++r)
        s ^= (unsigned char)((invx << r) | (invx >> (8 - r)));
      s ^= 0x63;
      sbox[x] = s;
      inv[s] = (unsigned char)x;
    }
    for (int x = 0; x < 256; ++x) {
      unsigned char s = sbox[x];
      // Bytes 2s, s, s, 3s from the top: MixColumns of a column holding s in its first byte.
      uint32_t e = (uint32_t(Mul(s, 2)) << 24) | (uint32_t(s) << 16) | (uint32_t(s) << 8) |
                   Mul(s, 3);
      unsigned char i = inv[x];
      // Bytes 14i, 9i, 13i, 11i from the top: InvMixColumns of a column holding the inverse S-box
      // output i in its first byte.
      uint32_t d = (uint32_t(Mul(i, 14)) << 24) | (uint32_t(Mul(i, 9)) << 16) |
                   (uint32_t(Mul(i, 13)) << 8) | Mul(i, 11);
      for (int r = 0; r < 4; ++r) {
        // r = 0 keeps the word as is; the guard avoids a shift by 32, which is undefined for a
        // 32-bit value.
        te[r][x] = (e >> (8 * r)) | (r ? e << (32 - 8 * r) : 0);
        td[r][x] = (d >> (8 * r)) | (r ? d << (32 - 8 * r) : 0);
      }
    }
  }
};

namespace {

const AesTables &Aes() {
  static const AesTables tables;
  return tables;
}

inline uint32_t SubWord(const AesTables &t, uint32_t w) {
  return (uint32_t(t.sbox[w >> 24]) << 24) | (uint32_t(t.sbox[(w >> 16) & 0xFF]) << 16) |
         (uint32_t(t.sbox[(w >> 8) & 0xFF]) << 8) | t.sbox[w & 0xFF];
}

// InvMixColumns of one word, through the decryption tables of the identity S-box.
inline uint32_t InvMixWord(const AesTables &t, uint32_t w) {
  return t.td[0][t.sbox[w >> 24]] ^ t.td[1][t.sbox[(w >> 16) & 0xFF]] ^
         t.td[2][t.sbox[(w >> 8) & 0xFF]] ^ t.td[3][t.sbox[w & 0xFF]];
}

}  // namespace

#if defined(__x86_64__)
namespace {

// A failed CPUID call counts as no support.
bool CpuHasAesNi() {
  unsigned a, b, c, d;
  return __get_cpuid(1, &a, &b, &c, &d) && (c & bit_AES) && (c & bit_SSE2);
}

// ECB with the AES instructions, eight blocks at a time to fill the pipeline.
// The decryption round keys are those of the equivalent inverse cipher, which
// is what the decryption instructions expect.
__attribute__((target("aes,sse2"))) void AesNiBlocks(const AesKey *k, unsigned char *p,
                                                     size_t count) {
  // rk has room for 15 round keys, enough for 14 rounds; they come from roundKeyBytes, whose byte
  // order matches the block's.
  const int nr = k->rounds;
  __m128i rk[15];
  for (int r = 0; r <= nr; ++r)
    rk[r] = _mm_loadu_si128((const __m128i *)(k->roundKeyBytes + 16 * r));
  const bool enc = k->direction == EN0;
  // Eight independent blocks are interleaved per round so the instructions overlap; fewer than
  // eight left go one by one below. Count 20 gives two batches of eight, then four single blocks.
  for (; count >= 8; count -= 8, p += 128) {
    __m128i b[8];
    for (int i = 0; i < 8; ++i)
      b[i] = _mm_xor_si128(_mm_loadu_si128((const __m128i *)(p + 16 * i)), rk[0]);
    if (enc) {
      for (int r = 1; r < nr; ++r)
        for (int i = 0; i < 8; ++i)
          b[i] = _mm_aesenc_si128(b[i], rk[r]);
      for (int i = 0; i < 8; ++i)
        b[i] = _mm_aesenclast_si128(b[i], rk[nr]);
    } else {
      for (int r = 1; r < nr; ++r)
        for (int i = 0; i < 8; ++i)
          b[i] = _mm_aesdec_si128(b[i], rk[r]);
      for (int i = 0; i < 8; ++i)
        b[i] = _mm_aesdeclast_si128(b[i], rk[nr]);
    }
    for (int i = 0; i < 8; ++i)
      _mm_storeu_si128((__m128i *)(p + 16 * i), b[i]);
  }
  for (; count; --count, p += 16) {
    __m128i b = _mm_xor_si128(_mm_loadu_si128((const __m128i *)p), rk[0]);
    for (int r = 1; r < nr; ++r)
      b = enc ? _mm_aesenc_si128(b, rk[r]) : _mm_aesdec_si128(b, rk[r]);
    b = enc ? _mm_aesenclast_si128(b, rk[nr]) : _mm_aesdeclast_si128(b, rk[nr]);
    _mm_storeu_si128((__m128i *)p, b);
  }
}

}  // namespace
#endif

namespace {
// Set once at static initialisation from the processor; VsCipherUseHardware may change it later,
// and every AES block call reads it.
bool g_useAesNi = [] {
#if defined(__x86_64__)
  return CpuHasAesNi();
#else
  return false;
#endif
}();
}  // namespace

bool VsCipherUseHardware(bool use) {
#if defined(__x86_64__)
  // Turning use on still requires processor support, so the flag is set only when the CPU check
  // passes; on other architectures it stays false.
  g_useAesNi = use && CpuHasAesNi();
#else
  (void)use;
#endif
  return g_useAesNi;
}

bool aessetup(AesKey *k, int keyBits, PROCESS direction) {
  if (!k)
    return false;
  // Zeroing first also clears setUp and scheduled, so after a rejected key length aeskeyschedule
  // and aesprocess both return false.
  memset(k, 0, sizeof *k);
  switch (keyBits) {
    case 128: k->keyWords = 4; k->rounds = 10; break;
    case 192: k->keyWords = 6; k->rounds = 12; break;
    case 256: k->keyWords = 8; k->rounds = 14; break;
    default: return false;
  }
  k->keyBits = keyBits;
  k->direction = direction;
  k->tables = &Aes();
  k->setUp = true;
  return true;
}

bool aeskeyschedule(AesKey *k, const unsigned char *key) {
  // Running without aessetup is a programming error; in a release build the
  // caller gets a failure instead of a dead process.
  assert(k && k->setUp && "aessetup was not called");
  if (!k || !k->setUp || !key)
    return false;
  const AesTables &t = *k->tables;
  // total is 44, 52 or 60 words for 128, 192 or 256 bits, which fits roundKeys[60] and dk.
  const int nk = k->keyWords, nr = k->rounds, total = 4 * (nr + 1);
  memcpy(k->key, key, size_t(4 * nk));
  uint32_t *w = k->roundKeys;
  for (int i = 0; i < nk; ++i)
    w[i] = LoadBE32(key + 4 * i);
  uint32_t rcon = 0x01;
  for (int i = nk; i < total; ++i) {
    uint32_t temp = w[i - 1];
    // Every Nk-th word is rotated by one byte, substituted and xor-ed with the round constant;
    // rcon doubles in GF(2^8) each time, so 0x80 is followed by 0x1B.
    if (i % nk == 0) {
      temp = SubWord(t, (temp << 8) | (temp >> 24)) ^ (rcon << 24);
      rcon = AesTables::Mul((unsigned char)rcon, 2);
    } else if (nk > 6 && i % nk == 4) {
      temp = SubWord(t, temp);
    }
    w[i] = w[i - nk] ^ temp;
  }
  // Both the table path and the decryption instructions expect this layout, so one schedule serves
  // either path.
  if (k->direction == DE1) {
    // Equivalent inverse cipher: round keys in reverse order, the inner ones
    // passed through InvMixColumns.
    uint32_t dk[60];
    for (int r = 0; r <= nr; ++r)
      for (int c = 0; c < 4; ++c) {
        uint32_t v = w[4 * (nr - r) + c];
        // The first and last round keys skip InvMixColumns because those rounds have no MixColumns
        // step.
        dk[4 * r + c] = (r == 0 || r == nr) ? v : InvMixWord(t, v);
      }
    memcpy(w, dk, sizeof(uint32_t) * size_t(total));
    memset(dk, 0, sizeof dk);
  }
  // Byte copy for the instruction path, which loads round keys straight from memory.
  for (int i = 0; i < total; ++i)
    StoreBE32(k->roundKeyBytes + 4 * i, w[i]);
  k->scheduled = true;
  return true;
}

bool aesprocessblocks(const AesKey *k, unsigned char *blocks, size_t count) {
  // A null buffer is accepted only with count zero, which does nothing and returns true.
  if (!k || !k->scheduled || (!blocks && count))
    return false;
#if defined(__x86_64__)
  if (g_useAesNi) {
    AesNiBlocks(k, blocks, count);
    return true;
  }
#endif
  for (; count; --count, blocks += 16)
    aesprocess(k, blocks);
  return true;
}

bool aesprocess(const AesKey *k, unsigned char block[16]) {
  if (!k || !k->scheduled || !block)
    return false;
#if defined(__x86_64__)
  if (g_useAesNi) {
    AesNiBlocks(k, block, 1);
    return true;
  }
#endif
  const AesTables &t = *k->tables;
  const uint32_t *rk = k->roundKeys;
  const int nr = k->rounds;
  // Initial AddRoundKey, with the block read as four big-endian column words.
  uint32_t s0 = LoadBE32(block) ^ rk[0], s1 = LoadBE32(block + 4) ^ rk[1],
           s2 = LoadBE32(block + 8) ^ rk[2], s3 = LoadBE32(block + 12) ^ rk[3];
  uint32_t t0, t1, t2, t3;
  if (k->direction == EN0) {
    for (int r = 1; r < nr; ++r) {
      rk += 4;
      // Each output column takes one byte from each of the four columns, shifted by one column per
      // row, which is ShiftRows; the te lookups do SubBytes and MixColumns together.
      t0 = t.te[0][s0 >> 24] ^ t.te[1][(s1 >> 16) & 0xFF] ^ t.te[2][(s2 >> 8) & 0xFF] ^ t.te[3][s3 & 0xFF] ^ rk[0];
      t1 = t.te[0][s1 >> 24] ^ t.te[1][(s2 >> 16) & 0xFF] ^ t.te[2][(s3 >> 8) & 0xFF] ^ t.te[3][s0 & 0xFF] ^ rk[1];
      t2 = t.te[0][s2 >> 24] ^ t.te[1][(s3 >> 16) & 0xFF] ^ t.te[2][(s0 >> 8) & 0xFF] ^ t.te[3][s1 & 0xFF] ^ rk[2];
      t3 = t.te[0][s3 >> 24] ^ t.te[1][(s0 >> 16) & 0xFF] ^ t.te[2][(s1 >> 8) & 0xFF] ^ t.te[3][s2 & 0xFF] ^ rk[3];
      s0 = t0; s1 = t1; s2 = t2; s3 = t3;
    }
    rk += 4;
    const unsigned char *sb = t.sbox;
    // The last round has no MixColumns, so plain S-box bytes are used.
    t0 = (uint32_t(sb[s0 >> 24]) << 24) ^ (uint32_t(sb[(s1 >> 16) & 0xFF]) << 16) ^ (uint32_t(sb[(s2 >> 8) & 0xFF]) << 8) ^ sb[s3 & 0xFF] ^ rk[0];
    t1 = (uint32_t(sb[s1 >> 24]) << 24) ^ (uint32_t(sb[(s2 >> 16) & 0xFF]) << 16) ^ (uint32_t(sb[(s3 >> 8) & 0xFF]) << 8) ^ sb[s0 & 0xFF] ^ rk[1];
    t2 = (uint32_t(sb[s2 >> 24]) << 24) ^ (uint32_t(sb[(s3 >> 16) & 0xFF]) << 16) ^ (uint32_t(sb[(s0 >> 8) & 0xFF]) << 8) ^ sb[s1 & 0xFF] ^ rk[2];
    t3 = (uint32_t(sb[s3 >> 24]) << 24) ^ (uint32_t(sb[(s0 >> 16) & 0xFF]) << 16) ^ (uint32_t(sb[(s1 >> 8) & 0xFF]) << 8) ^ sb[s2 & 0xFF] ^ rk[3];
  } else {
    for (int r = 1; r < nr; ++r) {
      rk += 4;
      // The columns are read in the opposite rotation (0, 3, 2, 1 for the first output), which is
      // InvShiftRows; this holds only with the equivalent-inverse round keys aeskeyschedule builds
      // for DE1.
      t0 = t.td[0][s0 >> 24] ^ t.td[1][(s3 >> 16) & 0xFF] ^ t.td[2][(s2 >> 8) & 0xFF] ^ t.td[3][s1 & 0xFF] ^ rk[0];
      t1 = t.td[0][s1 >> 24] ^ t.td[1][(s0 >> 16) & 0xFF] ^ t.td[2][(s3 >> 8) & 0xFF] ^ t.td[3][s2 & 0xFF] ^ rk[1];
      t2 = t.td[0][s2 >> 24] ^ t.td[1][(s1 >> 16) & 0xFF] ^ t.td[2][(s0 >> 8) & 0xFF] ^ t.td[3][s3 & 0xFF] ^ rk[2];
      t3 = t.td[0][s3 >> 24] ^ t.td[1][(s2 >> 16) & 0xFF] ^ t.td[2][(s1 >> 8) & 0xFF] ^ t.td[3][s0 & 0xFF] ^ rk[3];
      s0 = t0; s1 = t1; s2 = t2; s3 = t3;
    }
    rk += 4;
    const unsigned char *ib = t.inv;
    t0 = (uint32_t(ib[s0 >> 24]) << 24) ^ (uint32_t(ib[(s3 >> 16) & 0xFF]) << 16) ^ (uint32_t(ib[(s2 >> 8) & 0xFF]) << 8) ^ ib[s1 & 0xFF] ^ rk[0];
    t1 = (uint32_t(ib[s1 >> 24]) << 24) ^ (uint32_t(ib[(s0 >> 16) & 0xFF]) << 16) ^ (uint32_t(ib[(s3 >> 8) & 0xFF]) << 8) ^ ib[s2 & 0xFF] ^ rk[1];
    t2 = (uint32_t(ib[s2 >> 24]) << 24) ^ (uint32_t(ib[(s1 >> 16) & 0xFF]) << 16) ^ (uint32_t(ib[(s0 >> 8) & 0xFF]) << 8) ^ ib[s3 & 0xFF] ^ rk[2];
    t3 = (uint32_t(ib[s3 >> 24]) << 24) ^ (uint32_t(ib[(s2 >> 16) & 0xFF]) << 16) ^ (uint32_t(ib[(s1 >> 8) & 0xFF]) << 8) ^ ib[s0 & 0xFF] ^ rk[3];
  }
  StoreBE32(block, t0);
  StoreBE32(block + 4, t1);
  StoreBE32(block + 8, t2);
  StoreBE32(block + 12, t3);
  return true;
}

void aeswipe(AesKey *k) {
  if (!k)
    return;
  // Stores go through a volatile pointer so each is performed even though k is not read
  // afterwards; setUp and scheduled end up cleared, so the state needs aessetup and aeskeyschedule
  // again before use.
  volatile unsigned char *p = reinterpret_cast<volatile unsigned char *>(k);
  for (size_t i = 0; i < sizeof *k; ++i)
    p[i] = 0;
}
