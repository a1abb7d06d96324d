// Parse + write of a SIP corpus (the RFC 4475 messages and typical REGISTER,
// INVITE, 200, ACK and BYE messages), ours against libosip2
// (osip_message_parse + osip_message_to_str) in the same program; prints ns
// per message and the ratio ours / libosip2 (goal: at most 0.5).
#include "sip/sipmessage.h"

#include <osipparser2/osip_parser.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace {

void QuietTrace(const char *, int, osip_trace_level_t, const char *, va_list) {}

std::vector<std::string> Corpus(const std::string &dir) {
  std::vector<std::string> out;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) {
      std::string name = e->d_name;
      if (name.size() > 4 && name.substr(name.size() - 4) == ".dat") {
        std::ifstream in(dir + "/" + name, std::ios::binary);
        out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
    }
    closedir(d);
  }
  const char *typical[] = {
      "REGISTER sip:example.com SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bK776asdhds;rport\r\n"
      "Max-Forwards: 70\r\nTo: <sip:alice@example.com>\r\nFrom: <sip:alice@example.com>;tag=456248\r\n"
      "Call-ID: 843817637684230@998sdasdh09\r\nCSeq: 1826 REGISTER\r\nContact: <sip:alice@192.0.2.10:5060>\r\n"
      "Expires: 3600\r\nUser-Agent: Fenwa release 1105d\r\nContent-Length: 0\r\n\r\n",
      "INVITE sip:bob@example.net SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bKnashds8;rport\r\n"
      "Max-Forwards: 70\r\nTo: Bob <sip:bob@example.net>\r\nFrom: Alice <sip:alice@example.com>;tag=1928301774\r\n"
      "Call-ID: a84b4c76e66710@pc33.example.com\r\nCSeq: 314159 INVITE\r\nContact: <sip:alice@192.0.2.10>\r\n"
      "Content-Type: application/sdp\r\nContent-Length: 142\r\n\r\n"
      "v=0\r\no=alice 2890844526 2890844526 IN IP4 192.0.2.10\r\ns=-\r\nc=IN IP4 192.0.2.10\r\nt=0 0\r\n"
      "m=audio 49170 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n",
      "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bKnashds8;received=192.0.2.10;rport=5060\r\n"
      "To: Bob <sip:bob@example.net>;tag=a6c85cf\r\nFrom: Alice <sip:alice@example.com>;tag=1928301774\r\n"
      "Call-ID: a84b4c76e66710@pc33.example.com\r\nCSeq: 314159 INVITE\r\nContact: <sip:bob@192.0.2.4>\r\n"
      "Content-Length: 0\r\n\r\n",
      "ACK sip:bob@192.0.2.4 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bKnashds9\r\n"
      "Max-Forwards: 70\r\nTo: Bob <sip:bob@example.net>;tag=a6c85cf\r\n"
      "From: Alice <sip:alice@example.com>;tag=1928301774\r\nCall-ID: a84b4c76e66710@pc33.example.com\r\n"
      "CSeq: 314159 ACK\r\nContent-Length: 0\r\n\r\n",
      "BYE sip:alice@192.0.2.10 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.4;branch=z9hG4bKnashds10\r\n"
      "Max-Forwards: 70\r\nFrom: Bob <sip:bob@example.net>;tag=a6c85cf\r\n"
      "To: Alice <sip:alice@example.com>;tag=1928301774\r\nCall-ID: a84b4c76e66710@pc33.example.com\r\n"
      "CSeq: 231 BYE\r\nContent-Length: 0\r\n\r\n",
  };
  for (const char *t : typical)
    out.emplace_back(t);
  return out;
}

// Best nanoseconds per message over a few rounds lasting ~0.3 s each.
double NsPerMessage(size_t messages, const std::function<void()> &pass) {
  using clock = std::chrono::steady_clock;
  int reps = 1;
  for (;;) {
    auto t0 = clock::now();
    for (int i = 0; i < reps; ++i)
      pass();
    double s = std::chrono::duration<double>(clock::now() - t0).count();
    if (s > 0.3) {
      double best = s;
      for (int round = 0; round < 3; ++round) {
        t0 = clock::now();
        for (int i = 0; i < reps; ++i)
          pass();
        best = std::min(best, std::chrono::duration<double>(clock::now() - t0).count());
      }
      return best * 1e9 / (double(reps) * double(messages));
    }
    reps *= 2;
  }
}

} // namespace

int main() {
  parser_init();
  osip_trace_initialize_func(TRACE_LEVEL0, QuietTrace); // its error log would be timed too
  std::vector<std::string> corpus = Corpus(FENWA_SOURCE_DIR "/tests/data/rfc4475");
  size_t sink = 0;
  double ours = NsPerMessage(corpus.size(), [&] {
    for (const std::string &m : corpus) {
      CQorSIPMessage msg;
      const char *cursor = m.data();
      msg.ParseFrom(cursor, static_cast<DWORD>(m.size()));
      BYTE *packet = nullptr;
      DWORD length = 0;
      if (!msg.m_bEmpty && msg.GetAsPacket(packet, length)) {
        sink += length;
        delete[] packet;
      }
    }
  });
  double theirs = NsPerMessage(corpus.size(), [&] {
    for (const std::string &m : corpus) {
      osip_message_t *sip = nullptr;
      osip_message_init(&sip);
      if (osip_message_parse(sip, m.c_str(), m.size()) == 0) {
        char *text = nullptr;
        size_t length = 0;
        if (osip_message_to_str(sip, &text, &length) == 0) {
          sink += length;
          osip_free(text);
        }
      }
      osip_message_free(sip);
    }
  });
  printf("SIP parse + write, %zu messages: ours %.0f ns/message, libosip2 %.0f ns/message, ratio %.2f (goal 0.5)\n",
         corpus.size(), ours, theirs, ours / theirs);
  return sink == 0;
}
