// MD5 and SHA-1 hash cores and the keyed digests built on them.
//
// The cores are plain functions over caller-owned contexts, so the stream
// filters, the key derivations and the benchmarks share one implementation.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- MD5 ----

struct MD5Context {
  uint32_t MD5_Core_State[4];  // chaining words A, B, C, D
  unsigned char block[64];     // bytes of the block being filled
  uint32_t blockUsed;          // bytes in block
  uint32_t totalLow;           // bytes hashed so far, 64-bit count
  uint32_t totalHigh;
};

void MD5_Core_Init(uint32_t state[4]);
// Compresses one 64-byte block into the chaining words.
void MD5_Block(uint32_t state[4], const unsigned char block[64]);

void MD5Init(MD5Context *ctx);
void MD5Update(MD5Context *ctx, const unsigned char *data, size_t length);
void MD5Final(unsigned char digest[16], MD5Context *ctx);

// ---- SHA-1 ----

enum {
  shaSuccess = 0,
  shaNull = 1,          // null argument
  shaInputTooLong = 2,  // never produced: an overflowing length marks the context with 1
  shaStateError = 3,    // input after the result was taken
};

enum { SHA1HashSize = 20 };

struct SHA1Context {
  uint32_t Intermediate_Hash[5];
  uint32_t Length_Low;   // message length in bits
  uint32_t Length_High;
  int16_t Message_Block_Index;
  unsigned char Message_Block[64];
  int Computed;
  int Corrupted;
};

int SHA1Reset(SHA1Context *ctx);
int SHA1Input(SHA1Context *ctx, const unsigned char *data, size_t length);
int SHA1Result(SHA1Context *ctx, unsigned char digest[SHA1HashSize]);
void SHA1ProcessMessageBlock(SHA1Context *ctx);
void SHA1PadMessage(SHA1Context *ctx);

// Whether SHA-1 uses the processor's SHA instructions where it has them (the
// default); false keeps the portable code. Answers what is in use now. For
// tests and benchmarks that compare both.
bool VsDigestUseHardware(bool use);

// ---- keyed digests ----
//
// hmac_md5 / hmac_sha1 are the keyed digests the relay and playlist peers
// check: inner = H(key ^ ipad || text) as in RFC 2104, but the outer hash
// covers only the first 4 bytes of inner, and a key longer than 64 bytes is
// replaced by the first 4 bytes of its hash. Changing either would break every
// deployed peer, so they stay as they are.
//
// A null pointer with length 0 counts as empty input. A null pointer with a
// non-zero length, or a null output with anything to write, is refused: the
// function answers false and clears the whole output (when there is one).
bool hmac_md5(const unsigned char *text, size_t textLength, const unsigned char *key,
              size_t keyLength, unsigned char digest[16]);
bool hmac_sha1(const unsigned char *text, size_t textLength, const unsigned char *key,
               size_t keyLength, unsigned char digest[20]);

// The exact RFC 2104 HMAC-SHA1 (full inner digest in the outer hash, long keys
// hashed to 20 bytes), for peers that verify standard message integrity such as
// STUN servers. Same argument rules as above.
bool hmac_sha1_rfc2104(const unsigned char *text, size_t textLength, const unsigned char *key,
                       size_t keyLength, unsigned char digest[20]);
