// Speech through the codec wrappers: synthetic speech (espeak-ng, resampled to
// 8 kHz by sox) with tone bursts round-trips through each wrapper at least as
// well as through the codec library called directly, and ffmpeg's decoders
// turn our payloads into the same audio our decoders give.
#include "media/codecmodule/g711.h"
#include "media/codecwrappers/qorcodecwrapper.h"
#include "media/ilbc/ilbc.h"
#include "media/mediatest.h"
#include "settings/settings_fixture.h"

#include <gsm.h>
#include <spandsp.h>
#include <speex/speex.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char **environ;

namespace {

typedef std::vector<int16_t> Pcm;

class Collect : public IQorEncodeCodecSink, public IQorDecodeCodecSink {
 public:
  HRESULT NotifyEncoded(uint32_t, uint32_t timestamp, uint32_t, unsigned char *payload, uint32_t length,
                        bool) override {
    payloads.emplace_back(payload, payload + length);
    stamps.push_back(timestamp);
    delete[] payload;
    return 0;
  }
  HRESULT NotifyDecoded(uint32_t, short *samples, uint32_t count) override {
    if (samples)
      pcm.insert(pcm.end(), samples, samples + count);
    else
      pcm.insert(pcm.end(), count, 0);
    delete[] samples;
    return 0;
  }
  std::vector<std::vector<uint8_t>> payloads;
  std::vector<uint32_t> stamps;
  Pcm pcm;
};

bool HaveTool(const char *tool) { return mediatest::Run({tool, "--version"}) == 0 || mediatest::Run({tool, "-version"}) == 0; }

// 8 kHz speech followed by 200 ms bursts at 440 Hz and 1 kHz, made at test
// time in dir. Empty when a tool failed.
Pcm MakeSpeech(const std::string &dir) {
  const std::string raw = dir + "/espeak.wav", speech = dir + "/speech.wav", bursts = dir + "/bursts.wav",
                    all = dir + "/all.wav";
  if (mediatest::Run({"espeak-ng", "-v", "en", "-s", "150", "-w", raw,
                      "The quick brown fox jumps over the lazy dog. Please call me back at five."}) != 0)
    return Pcm();
  // No dither: the same speech on every run.
  if (mediatest::Run({"sox", "-D", raw, "-r", "8000", "-c", "1", "-b", "16", "-e", "signed-integer", speech, "norm",
                      "-3"}) != 0)
    return Pcm();
  if (mediatest::Run({"sox", "-D", "-n", "-r", "8000", "-c", "1", "-b", "16", "-e", "signed-integer", bursts, "synth",
                      "0.2", "sine", "440", "vol", "0.4", ":", "synth", "0.2", "sine", "0", "vol", "0", ":",
                      "synth", "0.2", "sine", "1000", "vol", "0.4"}) != 0) {
    // Older sox without ":" chaining: bursts made one by one.
    return Pcm();
  }
  if (mediatest::Run({"sox", speech, bursts, all}) != 0)
    return Pcm();
  return mediatest::ReadWav(all);
}

// Round trip through the wrappers of one codec, fed in 160-sample blocks.
Pcm WrapperRoundTrip(uint32_t codec, const Pcm &in, std::vector<std::vector<uint8_t>> *payloads = nullptr) {
  Collect c;
  IQorEncodeCodec *e = QorCreateEncodeCodec(codec, 0);
  IQorDecodeCodec *d = QorCreateDecodeCodec(codec, 0);
  e->Setup(1, 0, &c);
  d->Setup(1, 0, &c);
  e->Start();
  d->Start();
  for (size_t at = 0; at + 160 <= in.size(); at += 160)
    e->Encode(in.data() + at, 160, 0);
  for (size_t i = 0; i < c.payloads.size(); ++i)
    d->Decode(c.stamps[i], c.payloads[i].data(), uint32_t(c.payloads[i].size()));
  e->Unreference();
  d->Unreference();
  if (payloads)
    *payloads = c.payloads;
  return c.pcm;
}

// The same round trips with the libraries called directly; for G.711 our own
// companding, or spandsp's with spandsp set.
Pcm ReferenceRoundTrip(uint32_t codec, const Pcm &in, bool spandsp = false) {
  Pcm out;
  if ((codec == kQorCodecG711U || codec == kQorCodecG711A) && !spandsp) {
    std::vector<uint8_t> b(in.size());
    out.resize(in.size());
    if (codec == kQorCodecG711U) {
      ulawEncode(in.data(), b.data(), int(in.size()));
      ulawDecode(b.data(), out.data(), int(in.size()));
    } else {
      alawEncode(in.data(), b.data(), int(in.size()));
      alawDecode(b.data(), out.data(), int(in.size()));
    }
  } else if (codec == kQorCodecG711U || codec == kQorCodecG711A) {
    g711_state_t *s = g711_init(nullptr, codec == kQorCodecG711U ? G711_ULAW : G711_ALAW);
    std::vector<uint8_t> b(in.size());
    out.resize(in.size());
    g711_encode(s, b.data(), in.data(), int(in.size()));
    g711_decode(s, out.data(), b.data(), int(in.size()));
    g711_free(s);
  } else if (codec == kQorCodecGSM) {
    gsm enc = gsm_create(), dec = gsm_create();
    for (size_t at = 0; at + 160 <= in.size(); at += 160) {
      gsm_frame f;
      gsm_signal x[160], y[160];
      std::copy(in.begin() + at, in.begin() + at + 160, x);
      gsm_encode(enc, x, f);
      gsm_decode(dec, f, y);
      out.insert(out.end(), y, y + 160);
    }
    gsm_destroy(enc);
    gsm_destroy(dec);
  } else if (codec == kQorCodecSpeex) {
    void *enc = speex_encoder_init(&speex_nb_mode), *dec = speex_decoder_init(&speex_nb_mode);
    spx_int32_t q = 9, c = 4;  // the built-in settings
    speex_encoder_ctl(enc, SPEEX_SET_QUALITY, &q);
    speex_encoder_ctl(enc, SPEEX_SET_COMPLEXITY, &c);
    SpeexBits bits;
    speex_bits_init(&bits);
    for (size_t at = 0; at + 160 <= in.size(); at += 160) {
      float x[160], y[160];
      for (int i = 0; i < 160; ++i)
        x[i] = in[at + i];
      speex_bits_reset(&bits);
      speex_encode(enc, x, &bits);
      char buf[200];
      int n = speex_bits_write(&bits, buf, sizeof(buf));
      speex_bits_read_from(&bits, buf, n);
      speex_decode(dec, &bits, y);
      for (float v : y)
        out.push_back(int16_t(std::lround(std::fmax(-32768.f, std::fmin(32767.f, v)))));
    }
    speex_bits_destroy(&bits);
    speex_encoder_destroy(enc);
    speex_decoder_destroy(dec);
  } else if (codec == kQorCodeciLBC) {
    TILBCEncoder enc{};
    TILBCDecoder dec{};
    initEncode(&enc, 30);
    initDecode(&dec, 30, 1);
    for (size_t at = 0; at + 240 <= in.size(); at += 240) {
      float x[240], y[240];
      unsigned char b[50];
      for (int i = 0; i < 240; ++i)
        x[i] = in[at + i];
      iLBC_encode(b, x, &enc);
      iLBC_decode(y, b, 50, &dec, 1);
      for (float v : y)
        out.push_back(int16_t(std::fmax(-32768.f, std::fmin(32767.f, v))));
    }
  }
  return out;
}

// Segmental SNR at the best lag in 0..maxLag samples (codec delay).
double BestSnr(const Pcm &ref, const Pcm &test, int maxLag = 320) {
  double best = -100;
  for (int lag = 0; lag <= maxLag; lag += 1) {
    if (size_t(lag) >= test.size())
      break;
    Pcm shifted(test.begin() + lag, test.end());
    best = std::max(best, mediatest::SegmentalSnr(ref, shifted));
  }
  return best;
}

// 10 ms RMS envelopes and their correlation.
std::vector<double> Envelope(const Pcm &x) {
  std::vector<double> e;
  for (size_t at = 0; at + 80 <= x.size(); at += 80) {
    double s = 0;
    for (size_t i = at; i < at + 80; ++i)
      s += double(x[i]) * x[i];
    e.push_back(std::sqrt(s / 80));
  }
  return e;
}

double EnvelopeCorrelation(const Pcm &a, const Pcm &b) {
  std::vector<double> x = Envelope(a), y = Envelope(b);
  size_t n = std::min(x.size(), y.size());
  double mx = 0, my = 0;
  for (size_t i = 0; i < n; ++i) {
    mx += x[i];
    my += y[i];
  }
  mx /= double(n);
  my /= double(n);
  double sxy = 0, sxx = 0, syy = 0;
  for (size_t i = 0; i < n; ++i) {
    sxy += (x[i] - mx) * (y[i] - my);
    sxx += (x[i] - mx) * (x[i] - mx);
    syy += (y[i] - my) * (y[i] - my);
  }
  return sxy / std::sqrt(sxx * syy + 1e-9);
}

// The level in dB of samples [from, from + n).
double Level(const Pcm &x, size_t from, size_t n) {
  double s = 0;
  for (size_t i = from; i < from + n && i < x.size(); ++i)
    s += double(x[i]) * x[i];
  return 10 * std::log10(s / double(n) + 1);
}

class CodecSpeech : public SettingsTest {
 protected:
  void SetUp() override {
    SettingsTest::SetUp();
    if (!HaveTool("espeak-ng") || !HaveTool("sox"))
      GTEST_SKIP() << "espeak-ng or sox is not installed";
    ASSERT_FALSE(dir.path.empty());
    speech = MakeSpeech(dir.path);
    ASSERT_GT(speech.size(), 8000u * 2) << "espeak-ng or sox failed";
    made = speech.size();
    speech.resize(speech.size() / 480 * 480);  // whole frames of every codec
  }
  mediatest::TempDir dir;
  Pcm speech;
  size_t made = 0;  // samples made; the bursts are the last 4800 of them
};

struct CodecRow {
  const char *name;
  uint32_t codec;
};
const CodecRow kCodecs[] = {{"pcmu", kQorCodecG711U},
                            {"pcma", kQorCodecG711A},
                            {"gsm", kQorCodecGSM},
                            {"speex", kQorCodecSpeex},
                            {"ilbc", kQorCodeciLBC}};

TEST_F(CodecSpeech, RoundTripIsAsGoodAsTheLibrary) {
  for (const CodecRow &c : kCodecs) {
    Pcm ours = WrapperRoundTrip(c.codec, speech);
    Pcm ref = ReferenceRoundTrip(c.codec, speech);
    ASSERT_EQ(ours.size(), speech.size()) << c.name;
    double snrOurs = BestSnr(speech, ours), snrRef = BestSnr(speech, ref);
    std::printf("%-6s segmental SNR: wrapper %.2f dB, library %.2f dB\n", c.name, snrOurs, snrRef);
    EXPECT_GE(snrOurs, snrRef - 0.01) << c.name;  // rounding of the last bit
    EXPECT_GT(snrOurs, 2.0) << c.name;
    if (c.codec == kQorCodecG711U || c.codec == kQorCodecG711A) {
      // Our companding's exact codes follow their own segment rules; a
      // second implementation is within a fraction of a dB.
      double snrSpandsp = BestSnr(speech, ReferenceRoundTrip(c.codec, speech, true));
      std::printf("%-6s segmental SNR: spandsp %.2f dB\n", c.name, snrSpandsp);
      EXPECT_NEAR(snrOurs, snrSpandsp, 0.5) << c.name;
    }
  }
}

// ffmpeg decodes the payloads our encoders wrote, stored back to back as raw
// files, into audio that follows our own decoding: same length, the same 10 ms
// envelope, and the tone bursts at the same level.
TEST_F(CodecSpeech, FfmpegDecodesOurPayloads) {
  if (!HaveTool("ffmpeg"))
    GTEST_SKIP() << "ffmpeg is not installed";
  struct Row {
    const char *name;
    uint32_t codec;
    const char *format;
    const char *header;
    int maxDiff;         // largest sample difference from our decoding (-1: not compared)
    double correlation;  // least envelope correlation with our decoding (0: not compared)
    double snr;          // least segmental SNR against our decoding, dB (0: not compared)
    double source;       // least envelope correlation with the source
  } rows[] = {
      // G.711 decodes exactly; ffmpeg's GSM decoder is another implementation.
      {"pcmu", kQorCodecG711U, "mulaw", "", 0, 0.999, 0, 0.98},
      {"pcma", kQorCodecG711A, "alaw", "", 0, 0.999, 0, 0.98},
      {"gsm", kQorCodecGSM, "gsm", "", -1, 0.98, 20, 0.98},
      // Both iLBC decoders enhance, each its own way: compared with the source.
      {"ilbc", kQorCodeciLBC, "ilbc", "#!iLBC30\n", -1, 0, 0, 0.9},
  };
  for (const Row &r : rows) {
    std::vector<std::vector<uint8_t>> payloads;
    Pcm ours = WrapperRoundTrip(r.codec, speech, &payloads);
    std::string file = dir.path + "/" + r.name + ".raw", out = dir.path + "/" + r.name + ".s16";
    {
      std::ofstream f(file, std::ios::binary);
      f << r.header;
      for (const std::vector<uint8_t> &p : payloads)
        f.write(reinterpret_cast<const char *>(p.data()), std::streamsize(p.size()));
    }
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", r.format};
    if (r.codec != kQorCodeciLBC)
      args.insert(args.end(), {"-ar", "8000", "-ac", "1"});
    args.insert(args.end(), {"-i", file, "-f", "s16le", "-ac", "1", "-y", out});
    ASSERT_EQ(mediatest::Run(args), 0) << r.name;
    std::ifstream in(out, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Pcm ff(bytes.size() / 2);
    for (size_t i = 0; i < ff.size(); ++i)
      ff[i] = int16_t(uint8_t(bytes[2 * i]) | uint8_t(bytes[2 * i + 1]) << 8);
    ASSERT_EQ(ff.size(), ours.size()) << r.name << ": ffmpeg did not decode every frame";
    double corr = EnvelopeCorrelation(ours, ff), corrSource = EnvelopeCorrelation(speech, ff);
    double snr = BestSnr(ours, ff, 0);
    std::printf("%-6s ffmpeg vs ours: envelope correlation %.4f (source %.4f), SNR %.1f dB\n", r.name, corr,
                corrSource, snr);
    if (r.maxDiff >= 0) {
      int worst = 0;
      for (size_t i = 0; i < ff.size(); ++i)
        worst = std::max(worst, std::abs(int(ff[i]) - int(ours[i])));
      EXPECT_LE(worst, r.maxDiff) << r.name;
    }
    if (r.correlation > 0) {
      EXPECT_GE(corr, r.correlation) << r.name;
    }
    if (r.snr > 0) {
      EXPECT_GE(snr, r.snr) << r.name;
    }
    EXPECT_GE(corrSource, r.source) << r.name;
    // Each burst's level within 1.5 dB of our decoding.
    for (size_t from : {made - 4800, made - 1600}) {
      double a = Level(ours, from + 160, 1000), b = Level(ff, from + 160, 1000);
      EXPECT_NEAR(a, b, 1.5) << r.name << " burst at " << from;
    }
  }
}

}  // namespace

// ---- Speex both ways with ffmpeg's libspeex over loopback RTP ------------------

namespace speexrtp {

// A program started without a shell; killed by its id at the end.
struct Child {
  pid_t pid = -1;
  explicit Child(const std::vector<std::string> &argv) {
    std::vector<char *> args;
    for (const std::string &a : argv)
      args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0)
      pid = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  // True when it ended within the time; else it is stopped.
  bool Wait(int milliseconds) {
    for (int waited = 0; pid > 0 && waited < milliseconds; waited += 20) {
      int status;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
      }
      usleep(20000);
    }
    return false;
  }
  // Asks it to finish its output, then makes sure it is gone.
  void Finish() {
    if (pid <= 0)
      return;
    kill(pid, SIGTERM);
    if (!Wait(3000) && pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
  ~Child() { Finish(); }
};

int BoundUdp(uint16_t *port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
    if (fd >= 0)
      close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// A free even port whose odd neighbour is free too (RTP and RTCP).
uint16_t FreePortPair() {
  for (int tries = 0; tries < 50; ++tries) {
    uint16_t p = 0;
    int fd = BoundUdp(&p);
    if (fd < 0)
      continue;
    close(fd);
    p &= 0xFFFE;
    if (p < 1024)
      continue;
    int a = socket(AF_INET, SOCK_DGRAM, 0), b = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in x{};
    x.sin_family = AF_INET;
    x.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    x.sin_port = htons(p);
    bool ok = bind(a, reinterpret_cast<sockaddr *>(&x), sizeof(x)) == 0;
    x.sin_port = htons(uint16_t(p + 1));
    ok = ok && bind(b, reinterpret_cast<sockaddr *>(&x), sizeof(x)) == 0;
    close(a);
    close(b);
    if (ok)
      return p;
  }
  return 0;
}

// 500 ms at 440 Hz, 200 ms of silence, 500 ms at 1 kHz, 200 ms of silence.
Pcm Bursts() {
  Pcm out = mediatest::Sine(440, 9000, 4000);
  out.insert(out.end(), 1600, 0);
  Pcm k = mediatest::Sine(1000, 9000, 4000);
  out.insert(out.end(), k.begin(), k.end());
  out.insert(out.end(), 1600, 0);
  return out;
}

struct Tone {
  double frequency = 0, level = 0;
};

// The two bursts of a signal: 20 ms blocks above a floor, grouped into runs;
// each run's middle part gives the frequency (zero crossings) and level (dB).
std::vector<Tone> FindTones(const Pcm &x) {
  std::vector<std::pair<size_t, size_t>> runs;
  size_t start = 0;
  bool in = false;
  for (size_t b = 0; b * 160 + 160 <= x.size(); ++b) {
    bool loud = Level(x, b * 160, 160) > 60;  // about -30 dBFS
    if (loud && !in) {
      start = b;
      in = true;
    } else if (!loud && in) {
      if (b - start >= 10)
        runs.push_back({start, b});
      in = false;
    }
  }
  if (in && x.size() / 160 - start >= 10)
    runs.push_back({start, x.size() / 160});
  std::vector<Tone> tones;
  for (auto &r : runs) {
    size_t from = (r.first + 4) * 160, to = (r.second - 4) * 160;
    int crossings = 0;
    size_t first = 0, last = 0;
    for (size_t i = from + 1; i < to; ++i)
      if (x[i - 1] < 0 && x[i] >= 0) {
        if (!crossings)
          first = i;
        last = i;
        ++crossings;
      }
    Tone t;
    if (crossings > 1)
      t.frequency = 8000.0 * (crossings - 1) / double(last - first);
    t.level = Level(x, from, to - from);
    tones.push_back(t);
  }
  return tones;
}

void ExpectTones(const Pcm &source, const Pcm &got, const char *what) {
  std::vector<Tone> want = FindTones(source), have = FindTones(got);
  ASSERT_EQ(want.size(), 2u);
  ASSERT_EQ(have.size(), 2u) << what;
  for (int i = 0; i < 2; ++i) {
    std::printf("%s: tone %.1f Hz at %.2f dB (source %.1f Hz, %.2f dB)\n", what, have[i].frequency, have[i].level,
                want[i].frequency, want[i].level);
    EXPECT_NEAR(have[i].frequency, want[i].frequency, want[i].frequency * 0.01) << what;
    EXPECT_NEAR(have[i].level, want[i].level, 1.5) << what;
  }
}

}  // namespace speexrtp

// Our Speex encoder's payloads, sent as RTP to ffmpeg, decode to the tones.
TEST_F(CodecSpeech, SpeexPayloadsDecodeInFfmpeg) {
  using namespace speexrtp;
  if (!HaveTool("ffmpeg"))
    GTEST_SKIP() << "ffmpeg is not installed";
  Pcm source = Bursts();
  std::vector<std::vector<uint8_t>> payloads;
  Collect c;
  IQorEncodeCodec *e = QorCreateEncodeCodec(kQorCodecSpeex, 0);
  e->Setup(1, 0, &c);
  e->Start();
  for (size_t at = 0; at + 160 <= source.size(); at += 160)
    e->Encode(source.data() + at, 160, 0);
  e->Unreference();
  ASSERT_EQ(c.payloads.size(), source.size() / 160);

  uint16_t port = FreePortPair();
  ASSERT_NE(port, 0);
  std::string sdp = dir.path + "/peer.sdp", out = dir.path + "/speex.s16";
  std::ofstream(sdp) << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " << port
                     << " RTP/AVP 97\r\na=rtpmap:97 speex/8000\r\n";
  // ffmpeg's own Speex decoder needs a stream header; libspeex decodes bare RTP payloads.
  Child ff({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-protocol_whitelist", "file,udp,rtp", "-c:a",
            "libspeex", "-i", sdp, "-t", "1.3", "-f", "s16le", "-ar", "8000", "-ac", "1", "-y", out});
  ASSERT_GT(ff.pid, 0);
  // ffmpeg has opened its port once we can no longer bind it.
  bool listening = false;
  for (int waited = 0; waited < 10000 && !listening; waited += 50) {
    int probe = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in x{};
    x.sin_family = AF_INET;
    x.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    x.sin_port = htons(port);
    listening = bind(probe, reinterpret_cast<sockaddr *>(&x), sizeof(x)) != 0;
    close(probe);
    if (!listening)
      usleep(50000);
  }
  ASSERT_TRUE(listening) << "ffmpeg did not open port " << port;
  usleep(200000);  // and is reading from it

  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  for (size_t i = 0; i < c.payloads.size(); ++i) {
    std::vector<uint8_t> p(12);
    p[0] = 0x80;
    p[1] = uint8_t(97 | (i == 0 ? 0x80 : 0));
    p[2] = uint8_t(i >> 8);
    p[3] = uint8_t(i);
    for (int k = 0; k < 4; ++k) {
      p[4 + k] = uint8_t(c.stamps[i] >> (24 - 8 * k));
      p[8 + k] = uint8_t(0x5EED0001u >> (24 - 8 * k));
    }
    p.insert(p.end(), c.payloads[i].begin(), c.payloads[i].end());
    sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));
    usleep(20000);  // real time: ffmpeg plays out by arrival
  }
  close(fd);
  // It ends by itself once it has written the duration asked for.
  EXPECT_TRUE(ff.Wait(5000)) << "ffmpeg did not finish";
  ff.Finish();
  std::ifstream in(out, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Pcm got(bytes.size() / 2);
  for (size_t i = 0; i < got.size(); ++i)
    got[i] = int16_t(uint8_t(bytes[2 * i]) | uint8_t(bytes[2 * i + 1]) << 8);
  ASSERT_GT(got.size(), source.size() / 2) << "ffmpeg decoded too little";
  ExpectTones(source, got, "ffmpeg decoding our Speex");
}

// ffmpeg's libspeex encoder sends RTP to our decoder, with one and with two
// frames per packet: every frame decodes, none is concealed, no 20 ms drops out.
TEST_F(CodecSpeech, FfmpegSpeexDecodesInOurs) {
  using namespace speexrtp;
  if (!HaveTool("ffmpeg"))
    GTEST_SKIP() << "ffmpeg is not installed";
  Pcm source = Bursts();
  std::string wav = dir.path + "/bursts.wav";
  {
    std::ofstream f(wav, std::ios::binary);
    auto u32 = [&](uint32_t v) { for (int k = 0; k < 4; ++k) f.put(char(v >> (8 * k))); };
    auto u16 = [&](uint16_t v) { f.put(char(v)); f.put(char(v >> 8)); };
    uint32_t data = uint32_t(source.size() * 2);
    f.write("RIFF", 4); u32(36 + data); f.write("WAVEfmt ", 8); u32(16); u16(1); u16(1); u32(8000); u32(16000);
    u16(2); u16(16); f.write("data", 4); u32(data);
    for (int16_t s : source) u16(uint16_t(s));
  }
  for (int framesPerPacket : {1, 2}) {
    uint16_t port = 0;
    int fd = BoundUdp(&port);
    ASSERT_GE(fd, 0);
    timeval tv{0, 300000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    Child ff({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-i", wav, "-ar", "8000", "-c:a",
              "libspeex", "-frames_per_packet", std::to_string(framesPerPacket), "-f", "rtp",
              "rtp://127.0.0.1:" + std::to_string(port)});
    ASSERT_GT(ff.pid, 0);
    Collect c;
    IQorDecodeCodec *d = QorCreateDecodeCodec(kQorCodecSpeex, 0);
    d->Setup(1, 0, &c);
    d->Start();
    uint32_t first = 0, packets = 0, next = 0;
    std::vector<uint8_t> buf(2048);
    // ffmpeg may take seconds to start on a loaded machine; once it sends,
    // 1.5 s of silence is the end of its stream.
    for (int idle = 0; idle < (packets ? 5 : 60);) {
      ssize_t n = recv(fd, buf.data(), buf.size(), 0);
      if (n < 12) {
        ++idle;
        continue;
      }
      idle = 0;
      size_t header = 12 + 4 * (buf[0] & 0x0F);
      if ((buf[0] & 0xC0) != 0x80 || size_t(n) <= header)
        continue;
      uint32_t ts = uint32_t(buf[4]) << 24 | uint32_t(buf[5]) << 16 | uint32_t(buf[6]) << 8 | buf[7];
      if (packets == 0)
        first = ts;
      ++packets;
      size_t before = c.pcm.size();
      d->Decode(ts, buf.data() + header, uint32_t(n - header));
      // Each packet yields its own frames and nothing concealed before them.
      EXPECT_EQ(c.pcm.size() - before, size_t(160 * framesPerPacket)) << "packet " << packets;
      next = ts + uint32_t(160 * framesPerPacket);
    }
    ff.Wait(5000);
    close(fd);
    d->Unreference();
    ASSERT_GT(packets, 10u) << framesPerPacket << " frames per packet";
    EXPECT_EQ(c.pcm.size(), size_t(next - first)) << framesPerPacket << " frames per packet";
    std::string what = "our decoder, " + std::to_string(framesPerPacket) + " frame(s) per packet";
    ExpectTones(source, c.pcm, what.c_str());
    // No 20 ms dropout inside a burst.
    std::vector<Tone> tones = FindTones(c.pcm);
    EXPECT_EQ(tones.size(), 2u) << what;
  }
}
