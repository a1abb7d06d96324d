// Parse + write of a SIP corpus (the RFC 4475 messages and typical REGISTER,
// INVITE, 200, ACK and BYE messages), ours against libosip2
// (osip_message_parse + osip_message_to_str) in the same program; prints ns
// per message and the ratio ours / libosip2 (goal: at most 1.0).
// Then the worst cases of one datagram of at most 65,535 bytes (many
// Contacts, Vias, Routes, parameters, long lines): parse time and peak memory
// of each parser on the same input, and their ratio (goal: at most 2x
// libosip2 and under 1 ms). The two parsers take turns, round by round, and
// the best round of each counts, so that a busy machine slows both alike.
#include "sip/message/sipmessage.h"

#include <osipparser2/osip_parser.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Takes every libosip2 trace call and does nothing with it, so no formatting or output is done
// inside the timed passes.
void QuietTrace(const char *, int, osip_trace_level_t, const char *, va_list) {}

// Reads each file ending in ".dat" in dir whole and unchanged, in readdir's order, then appends
// the five typical messages; if the directory cannot be opened, the corpus is just those five.
std::vector<std::string> Corpus(const std::string &dir) {
  std::vector<std::string> out;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) {
      std::string name = e->d_name;
      // The length test keeps a file named only ".dat" out and lets substr take the last four
      // characters.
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

struct TPair {
  double ours, theirs; // best nanoseconds per message
};

// Seconds for reps passes.
double Seconds(const std::function<void()> &pass, int reps) {
  using clock = std::chrono::steady_clock;
  auto t0 = clock::now();
  for (int i = 0; i < reps; ++i)
    pass();
  return std::chrono::duration<double>(clock::now() - t0).count();
}

// Enough passes for a round of ~50 ms (at least one).
int RepsFor(const std::function<void()> &pass) {
  // Calibrates by timing growing counts of passes; these runs also warm caches before the measured
  // rounds.
  int reps = 1;
  while (reps < (1 << 20)) {
    double s = Seconds(pass, reps);
    if (s > 0.05)
      break;
    // Fast passes grow eightfold; once a round passes 5 ms the count is scaled to 50 ms. Example:
    // 64 passes in 6.4 ms give int(64 * 0.05 / 0.0064) + 1 = 501 passes, about 50 ms. The 1 << 20
    // cap ends the loop for passes too fast to reach 50 ms.
    reps = s > 0.005 ? static_cast<int>(reps * 0.05 / s) + 1 : reps * 8;
  }
  return reps;
}

// Both passes in turns, seven rounds each; the best round of each.
TPair Compare(size_t messages, const std::function<void()> &ours, const std::function<void()> &theirs) {
  // Each side gets its own pass count, fixed for all seven rounds, so a round costs about the same
  // time for both.
  int oursReps = RepsFor(ours), theirsReps = RepsFor(theirs);
  // Starting at 1e300 lets the first round's time always become the best.
  double bestOurs = 1e300, bestTheirs = 1e300;
  for (int round = 0; round < 7; ++round) {
    bestOurs = std::min(bestOurs, Seconds(ours, oursReps) / oursReps);
    bestTheirs = std::min(bestTheirs, Seconds(theirs, theirsReps) / theirsReps);
  }
  // Seconds per pass become nanoseconds per message: 0.002 s for a 20-message pass gives 100,000
  // ns.
  return {bestOurs * 1e9 / double(messages), bestTheirs * 1e9 / double(messages)};
}

const char *Verdict(bool met) { return met ? "goal met" : "goal NOT met"; }

// Hostile datagrams: a header line repeated, or one line of many entries,
// up to 65,535 bytes.
std::string Fill(const std::string &head, const std::string &unit, const std::string &tail, size_t limit = 65535) {
  // Adds whole units while head, units and tail together stay within limit, so the result is at
  // most limit bytes unless head and tail alone exceed it; then it is just head plus tail.
  std::string out = head;
  while (out.size() + unit.size() + tail.size() <= limit)
    out += unit;
  return out + tail;
}

struct TWorst {
  const char *name;
  std::string text;
};

std::vector<TWorst> WorstCases() {
  const std::string start = "INVITE sip:bob@example.net SIP/2.0\r\n";
  // Each worst case is an INVITE with these required headers, then the flood.
  const std::string common = "Via: SIP/2.0/UDP 192.0.2.10;branch=z9hG4bK1\r\nTo: <sip:bob@example.net>\r\n"
                             "From: <sip:alice@example.com>;tag=1\r\nCall-ID: w@h\r\nCSeq: 1 INVITE\r\n";
  std::vector<TWorst> out;
  // Units that end in CRLF need only one more CRLF as tail to end the headers; the one-line cases
  // below end their open line and the headers with two.
  out.push_back({"Contact lines", Fill(start + common, "Contact: <sip:a@h>;q=0.1\r\n", "\r\n")});
  out.push_back({"one Contact line", Fill(start + common + "Contact: <sip:a@h>", ",<sip:a@h>;q=0.7", "\r\n\r\n")});
  out.push_back({"Via lines", Fill(start + common, "Via: SIP/2.0/UDP h;branch=z9hG4bK1\r\n", "\r\n")});
  out.push_back({"one Via line", Fill(start + common + "Via: SIP/2.0/UDP h", ",SIP/2.0/UDP h", "\r\n\r\n")});
  out.push_back({"Route lines", Fill(start + common, "Route: <sip:p@h;lr>\r\n", "\r\n")});
  out.push_back({"Record-Route line", Fill(start + common + "Record-Route: <sip:p@h;lr>", ",<sip:p@h;lr>", "\r\n\r\n")});
  out.push_back({"URI parameters", Fill(start + common + "Contact: <sip:a@h", ";p=1", ">\r\n\r\n")});
  out.push_back({"Via parameters", Fill(start + common + "Via: SIP/2.0/UDP h", ";p=1", "\r\n\r\n")});
  out.push_back({"contact parameters", Fill(start + common + "Contact: <sip:a@h>", ";p=1", "\r\n\r\n")});
  out.push_back({"long Subject", Fill(start + common + "Subject: ", "x", "\r\n\r\n")});
  out.push_back({"Require lines", Fill(start + common, "Require: a\r\n", "\r\n")});
  out.push_back({"unknown headers", Fill(start + common, "X: y\r\n", "\r\n")});
  // Each unit starts a continuation line with a space, folding onto the Subject line.
  out.push_back({"folded lines", Fill(start + common + "Subject: a", "\r\n b", "\r\n\r\n")});
  out.push_back({"long display name", Fill(start + common + "Contact: \"", "x", "\" <sip:a@h>\r\n\r\n")});
  return out;
}

// The parse outcome is dropped; only its time and memory are measured.
void ParseOurs(const std::string &m) {
  CQorSIPMessage msg;
  const char *cursor = m.data();
  msg.ParseFrom(cursor, static_cast<DWORD>(m.size()));
}

// The message is freed whether or not the parse succeeded.
void ParseTheirs(const std::string &m) {
  osip_message_t *sip = nullptr;
  osip_message_init(&sip);
  osip_message_parse(sip, m.c_str(), m.size());
  osip_message_free(sip);
}

// Returns the number after the first line starting with field in /proc/self/status (in kB, as the
// kernel writes it); -1 if no line matches or the file cannot be read.
long StatusKb(const char *field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, strlen(field), field) == 0)
      return atol(line.c_str() + strlen(field));
  return -1;
}

// Peak resident growth (KiB) of one parse, in a fresh child so that no freed
// memory of an earlier run is reused; -1 when the kernel cannot tell.
long PeakKb(void (*parse)(const std::string &), const std::string &m) {
  int fds[2];
  if (pipe(fds) != 0)
    return -1;
  pid_t pid = fork();
  // The child measures and reports through the pipe; the parent only reads.
  if (pid == 0) {
    close(fds[0]);
    long result = -1;
    std::ofstream reset("/proc/self/clear_refs");
    // Writing 5 to clear_refs resets the peak resident size to the current one, so VmHWM below
    // reflects only this parse.
    reset << "5";
    reset.close();
    long before = StatusKb("VmRSS:");
    parse(m);
    long peak = StatusKb("VmHWM:");
    if (before >= 0 && peak >= 0)
      result = peak - before;
    ssize_t w = write(fds[1], &result, sizeof result);
    // _exit leaves out exit handlers and stdio flushing duplicated from the parent.
    _exit(w == sizeof result ? 0 : 1);
  }
  // Closing the write end first makes read see end of file if the child dies without writing,
  // giving -1 instead of blocking.
  close(fds[1]);
  long result = -1;
  // On a failed fork, read is not attempted and the result stays -1.
  if (pid < 0 || read(fds[0], &result, sizeof result) != sizeof result)
    result = -1;
  close(fds[0]);
  if (pid > 0)
    waitpid(pid, nullptr, 0);
  return result;
}

} // namespace

int main() {
  // The libosip2 parser is initialised before any of its calls.
  parser_init();
  osip_trace_initialize_func(TRACE_LEVEL0, QuietTrace); // its error log would be timed too
  std::vector<std::string> corpus = Corpus(FENWA_SOURCE_DIR "/tests/data/rfc4475");
  // Each lambda adds written lengths here, so both sides' output is used; the exit status depends
  // on it.
  size_t sink = 0;
  auto ours = [&] {
    for (const std::string &m : corpus) {
      CQorSIPMessage msg;
      const char *cursor = m.data();
      msg.ParseFrom(cursor, static_cast<DWORD>(m.size()));
      BYTE *packet = nullptr;
      DWORD length = 0;
      // Only messages that parsed to something are written; the buffer GetAsPacket allocates is
      // freed here with delete[].
      if (!msg.m_bEmpty && msg.GetAsPacket(packet, length)) {
        sink += length;
        delete[] packet;
      }
    }
  };
  auto theirs = [&] {
    for (const std::string &m : corpus) {
      osip_message_t *sip = nullptr;
      osip_message_init(&sip);
      // Only messages libosip2 parsed are written back; the message is freed in every case.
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
  };
  TPair corpusTimes = Compare(corpus.size(), ours, theirs);
  // Below 1 means ours is faster: 900 ns against 1,200 ns gives 0.75.
  double ratio = corpusTimes.ours / corpusTimes.theirs;
  printf("SIP parse + write, %zu messages: ours %.0f ns/message, libosip2 %.0f ns/message, ratio %.2f "
         "(goal at most 1.0: %s)\n",
         corpus.size(), corpusTimes.ours, corpusTimes.theirs, ratio, Verdict(ratio <= 1.0));
  printf("Worst case of one datagram (at most 65,535 bytes), parse only:\n");
  double worstMs = 0, worstRatio = 0;
  for (const TWorst &w : WorstCases()) {
    // With one message per pass, each pair entry is nanoseconds per parse; dividing by 1e6 gives
    // milliseconds.
    TPair t = Compare(1, [&] { ParseOurs(w.text); }, [&] { ParseTheirs(w.text); });
    // Memory is measured apart from timing, each parser in its own child on the same text.
    long oursKb = PeakKb(ParseOurs, w.text);
    long theirsKb = PeakKb(ParseTheirs, w.text);
    printf("  %-20s %6zu bytes: ours %8.3f ms %6ld KiB, libosip2 %8.3f ms %6ld KiB, time ratio %.2f\n", w.name,
           w.text.size(), t.ours / 1e6, oursKb, t.theirs / 1e6, theirsKb, t.ours / t.theirs);
    // Only the worst time and worst ratio over all cases are judged against the goals.
    worstMs = std::max(worstMs, t.ours / 1e6);
    worstRatio = std::max(worstRatio, t.ours / t.theirs);
  }
  printf("Worst: ours %.3f ms (goal under 1: %s), ratio %.2f (goal at most 2: %s)\n", worstMs,
         Verdict(worstMs < 1.0), worstRatio, Verdict(worstRatio <= 2.0));
  // Exits with 1 when neither parser wrote a single byte.
  return sink == 0;
}
