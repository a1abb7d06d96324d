// Runs libspandsp's LPC-10 coder on files, in a process of its own: the
// library exports the same function names as this project's coder.
//   spandsp_lpc10_tool enc in.raw out.bits | dec in.bits out.raw
#include <cstdint>
#include <spandsp/telephony.h>
#include <spandsp/lpc10.h>

#include <cstdio>
#include <cstring>
#include <vector>

int main(int argc, char **argv) {
  if (argc != 4)
    return 2;
  FILE *in = std::fopen(argv[2], "rb");
  FILE *out = std::fopen(argv[3], "wb");
  if (!in || !out)
    return 2;
  std::vector<uint8_t> data;
  uint8_t buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), in)) > 0)
    data.insert(data.end(), buf, buf + n);
  std::fclose(in);
  if (std::strcmp(argv[1], "enc") == 0) {
    lpc10_encode_state_t *s = lpc10_encode_init(nullptr, 0);
    size_t samples = data.size() / 2 / 180 * 180;
    std::vector<int16_t> pcm(samples);
    std::memcpy(pcm.data(), data.data(), samples * 2);
    std::vector<uint8_t> code(samples / 180 * 7 + 7);
    int bytes = lpc10_encode(s, code.data(), pcm.data(), int(samples));
    std::fwrite(code.data(), 1, size_t(bytes), out);
    lpc10_encode_free(s);
  } else if (std::strcmp(argv[1], "dec") == 0) {
    lpc10_decode_state_t *s = lpc10_decode_init(nullptr, 0);
    size_t frames = data.size() / 7;
    std::vector<int16_t> pcm(frames * 180 + 180);
    int samples = lpc10_decode(s, pcm.data(), data.data(), int(frames * 7));
    std::fwrite(pcm.data(), 2, size_t(samples), out);
    lpc10_decode_free(s);
  } else {
    return 2;
  }
  return std::fclose(out) == 0 ? 0 : 1;
}
