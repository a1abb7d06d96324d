// MD5, SHA-1, AES-128 and DES throughput on 1 MiB buffers, ours against
// OpenSSL's EVP, printed as MB/s and the ratio ours / OpenSSL.
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "foundation/vsciphercore.h"
#include "foundation/vsdigestcore.h"

namespace {

const size_t kSize = 1 << 20;

// Best MB/s over a few rounds of enough repetitions to last ~0.2 s.
double Rate(const std::function<void()> &run) {
  using clock = std::chrono::steady_clock;
  // Doubles the repetitions from 1 until one batch runs longer than 0.2 s. For example, if a run
  // takes 30 ms, batches of 1, 2, 4 and 8 are tried, and 8 runs take 240 ms. That batch is the
  // first sample, three more batches of the same size follow, and the fastest of the four is
  // returned.
  int reps = 1;
  for (;;) {
    auto t0 = clock::now();
    for (int i = 0; i < reps; ++i)
      run();
    double s = std::chrono::duration<double>(clock::now() - t0).count();
    if (s > 0.2) {
      // Every run must process exactly kSize bytes, counted as 1.048576 decimal MB. For example, 8
      // runs in 0.24 s give 8 × 1.048576 / 0.24 ≈ 35.0 MB/s.
      double best = reps * (kSize / 1e6) / s;
      for (int round = 0; round < 3; ++round) {
        t0 = clock::now();
        for (int i = 0; i < reps; ++i)
          run();
        s = std::chrono::duration<double>(clock::now() - t0).count();
        best = std::max(best, reps * (kSize / 1e6) / s);
      }
      return best;
    }
    reps *= 2;
  }
}

void Report(const char *name, double ours, double theirs, double goal) {
  // A ratio above 1 means ours is faster than OpenSSL; the goal is only printed, never checked.
  printf("%-10s ours %8.1f MB/s  openssl %8.1f MB/s  ratio %.2f (goal %.1f)\n", name, ours, theirs,
         ours / theirs, goal);
}

double EvpDigest(const EVP_MD *md, const std::vector<unsigned char> &buf) {
  // One context is reused for every run; EVP_DigestInit_ex resets it each time, so no state
  // carries between runs. The 64-byte out fits any EVP digest.
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  unsigned char out[64];
  double r = Rate([&] {
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, buf.data(), buf.size());
    EVP_DigestFinal_ex(ctx, out, nullptr);
  });
  EVP_MD_CTX_free(ctx);
  return r;
}

double EvpCipher(const EVP_CIPHER *cipher, const unsigned char *key,
                 const std::vector<unsigned char> &in, std::vector<unsigned char> &out) {
  // Each run re-initialises ECB with the key and no IV and turns padding off. Since kSize is a
  // multiple of both 8 and 16, EncryptUpdate handles the whole buffer with nothing held back. No
  // Final call is timed.
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  double r = Rate([&] {
    int n = 0;
    EVP_EncryptInit_ex(ctx, cipher, nullptr, key, nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), (int)in.size());
  });
  EVP_CIPHER_CTX_free(ctx);
  return r;
}

}  // namespace

int main() {
  // out has 64 spare bytes beyond kSize so EVP_EncryptUpdate always has room for a full buffer.
  std::vector<unsigned char> buf(kSize), out(kSize + 64);
  for (size_t i = 0; i < kSize; ++i)
    buf[i] = (unsigned char)(i * 131 + 7);
  unsigned char key[32];
  for (int i = 0; i < 32; ++i)
    key[i] = (unsigned char)(i * 17 + 1);

  // 20 bytes holds the SHA-1 result and the 16-byte MD5 result.
  unsigned char d[20];
  double md5 = Rate([&] {
    MD5Context c;
    MD5Init(&c);
    MD5Update(&c, buf.data(), buf.size());
    MD5Final(d, &c);
  });
  Report("MD5", md5, EvpDigest(EVP_md5(), buf), 0.5);

  double sha1 = Rate([&] {
    SHA1Context c;
    SHA1Reset(&c);
    SHA1Input(&c, buf.data(), buf.size());
    SHA1Result(&c, d);
  });
  Report("SHA-1", sha1, EvpDigest(EVP_sha1(), buf), 0.5);

  AesKey aes;
  aessetup(&aes, 128, EN0);
  aeskeyschedule(&aes, key);
  // The memcpy is inside the timed run, so our AES and 3DES figures also pay a 1 MiB copy that the
  // OpenSSL runs do not.
  double ours = Rate([&] {
    memcpy(out.data(), buf.data(), kSize);
    // 1 MiB / 16 = 65,536 blocks per run.
    aesprocessblocks(&aes, out.data(), kSize / 16);
  });
  Report("AES-128", ours, EvpCipher(EVP_aes_128_ecb(), key, buf, out), 0.3);

  DesSchedules s;
  des3key(key, EN0, &s);
  ours = Rate([&] {
    memcpy(out.data(), buf.data(), kSize);
    // 131,072 eight-byte blocks are encrypted in place, one call each.
    for (size_t at = 0; at < kSize; at += 8)
      Ddes(out.data() + at, &s);
  });
  Report("3DES", ours, EvpCipher(EVP_des_ede3_ecb(), key, buf, out), 0.3);

  // Single DES lives in OpenSSL's legacy provider.
  if (OSSL_PROVIDER_load(nullptr, "legacy") && OSSL_PROVIDER_load(nullptr, "default")) {
    // If the fetch fails, neither a DES row nor the no-provider line is printed.
    if (const EVP_CIPHER *des = EVP_CIPHER_fetch(nullptr, "DES-ECB", nullptr)) {
      DesSchedule one;
      deskey(key, EN0, one);
      ours = Rate([&] {
        for (size_t at = 0; at < kSize; at += 8) {
          const unsigned char *p = buf.data() + at;
          // Each 8-byte block is packed big-endian into two words for desfunc. The output is only
          // timed and never compared with OpenSSL's.
          uint32_t w[2] = {(uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3],
                           (uint32_t(p[4]) << 24) | (uint32_t(p[5]) << 16) | (uint32_t(p[6]) << 8) | p[7]};
          desfunc(w, one);
          memcpy(out.data() + at, w, 8);
        }
      });
      Report("DES", ours, EvpCipher(des, key, buf, out), 0.3);
    }
  } else {
    printf("DES        (no legacy provider: single DES not compared)\n");
  }
  return 0;
}
