// DES and AES block cores and the key derivations of the cipher filters.
//
// Everything works on caller-owned state; nothing is global, so filters on
// different threads never share a schedule.
#pragma once

#include <cstddef>
#include <cstdint>

// Key-schedule direction.
enum PROCESS { EN0 = 0, DE1 = 1 };

// ---- DES ----

// One DES key schedule: 16 rounds x 2 words of round-key groups.
typedef uint32_t DesSchedule[32];

// The DES schedule of an 8-byte key (parity bits ignored) for encryption or
// decryption.
void deskey(const unsigned char key[8], PROCESS direction, DesSchedule schedule);
// One DES block as two big-endian 32-bit words, in place.
void desfunc(uint32_t block[2], const DesSchedule schedule);

// The three schedules the block functions run through, first to third.
struct DesSchedules {
  DesSchedule first;
  DesSchedule second;
  DesSchedule third;
};

// Schedule set-ups: single key (all three the same key, E-D-E = one DES),
// two keys (K1, K2, K1) and three keys. For encryption the second schedule runs
// the opposite direction; for decryption the order of the keys is reversed.
void des1key(const unsigned char key[8], PROCESS direction, DesSchedules *s);
void des2key(const unsigned char key[16], PROCESS direction, DesSchedules *s);
void des3key(const unsigned char key[24], PROCESS direction, DesSchedules *s);

// Block functions over 8, 16 and 24 bytes (lengths 1, 2 and 3), in place.
// The wide ones exchange 32-bit words between their DES blocks after the first
// and second stage.
void Ddes(unsigned char block[8], const DesSchedules *s);
void D2des(unsigned char block[16], const DesSchedules *s);
void D3des(unsigned char block[24], const DesSchedules *s);

// The fixed default key every party starts the key derivation from.
extern const unsigned char kDesDefaultKey[24];

// Key derivations from a key text (null counts as empty). Each character
// contributes its low 7 bits, folded into the default key with the wide block
// of the key's own width.
void makekey(const char *text, unsigned char key[8]);
void make2key(const char *text, unsigned char key[16]);
void make3key(const char *text, unsigned char key[24]);

// ---- AES ----

struct AesTables;

struct AesKey {
  bool setUp;             // aessetup ran
  int keyWords;           // Nk: 4, 6 or 8
  int rounds;             // Nr: 10, 12 or 14
  int keyBits;            // 128, 192 or 256
  PROCESS direction;
  bool scheduled;         // aeskeyschedule ran
  unsigned char key[32];
  uint32_t roundKeys[60];  // 4 * (Nr + 1) words
  unsigned char roundKeyBytes[240];  // the same, in block byte order
  const AesTables *tables;
};

// Prepares a key state for a key length of 128, 192 or 256 bits and a
// direction; false for any other length.
bool aessetup(AesKey *k, int keyBits, PROCESS direction);
// Expands the key (keyBits / 8 bytes) into round keys; decryption keys are
// those of the equivalent inverse cipher. False when aessetup has not run.
bool aeskeyschedule(AesKey *k, const unsigned char *key);
// Encrypts or decrypts one 16-byte block in place; false without a schedule.
bool aesprocess(const AesKey *k, unsigned char block[16]);
// Encrypts or decrypts count consecutive 16-byte blocks in place (ECB).
bool aesprocessblocks(const AesKey *k, unsigned char *blocks, size_t count);
// Clears the key material.
void aeswipe(AesKey *k);

// Whether AES uses the processor's AES instructions where it has them (the
// default); false keeps the portable code. Answers what is in use now. For
// tests and benchmarks that compare both.
bool VsCipherUseHardware(bool use);
