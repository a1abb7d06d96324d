// Play reports and the plays left of type 3 clips, reports that do not fit
// the send buffer, and text advertisements for the message window.
#include "pellam_rig.h"

#include <sstream>

namespace pellam_test {
namespace {

// Fixture with helpers that decode the client's class-402 play-report frames and the GUID byte
// form they are compared against.
class PellamReports : public PellamRig {
 protected:
  // One decoded report: the group GUID, the clip GUID, and the begin, during and end play counts.
  struct Report {
    Bytes group, file;
    uint32_t begin, during, end;
  };
  // Splits each class-402 payload at fixed offsets: 16 bytes of group, 16 of file, then three
  // 32-bit counts at 32, 36 and 40, for 44 bytes in all.
  std::vector<Report> Reports() {
    std::vector<Report> out;
    for (const SentFrame &f : Sent(402)) {
      EXPECT_EQ(f.payload.size(), 44u);
      out.push_back({Bytes(f.payload.begin(), f.payload.begin() + 16), Bytes(f.payload.begin() + 16, f.payload.begin() + 32),
                     Get32(&f.payload[32]), Get32(&f.payload[36]), Get32(&f.payload[40])});
    }
    return out;
  }
  // The 16 bytes PutGuid writes for g, so report fields can be compared byte for byte.
  Bytes Wire(const _GUID &g) {
    Bytes b;
    PutGuid(b, g);
    return b;
  }
};

TEST_F(PellamReports, PlaysAreReportedAndType3KeepsItsPlaysLeft) {
  struct Row {
    const char *name;
    uint32_t type, begin, during, end;  // plays left
    uint32_t played[3];
    const char *stored;  // null: nothing written
  } rows[] = {
      {"type 3 played at call end", 3, 2, 0, 1, {0, 0, 1}, "2,0,0"},
      {"type 3 with none left at begin", 3, 0, 4, 4, {1, 0, 0}, "0,4,4"},
      {"type 1 keeps its numbers", 1, 2, 2, 2, {0, 1, 0}, nullptr},
  };
  // Each row tears down and rebuilds the rig, so no earlier row's stored ini value or sent frames
  // carry over.
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    freeBytes = 0;  // nothing downloads; the session stays
    Start();
    Up();
    Entry e{1};
    e.type = r.type;
    e.begin = r.begin;
    e.during = r.during;
    e.end = r.end;
    List({e});
    link.Take();
    client->NotifyReportPlayed(MakeGuid(1), r.played[0], r.played[1], r.played[2]);
    std::vector<Report> rep = Reports();
    ASSERT_EQ(rep.size(), 1u);
    EXPECT_EQ(rep[0].group, Wire(MakeGuid(1001)));
    EXPECT_EQ(rep[0].file, Wire(MakeGuid(1)));
    EXPECT_EQ(rep[0].begin, r.played[0]);
    EXPECT_EQ(rep[0].during, r.played[1]);
    EXPECT_EQ(rep[0].end, r.played[2]);
    // Builds the ini key from the braced GUID text without its braces and hyphens: offsets 1, 10,
    // 15, 20 and 25 take the 8, 4, 4, 4 and 12 hex groups that sit between the hyphens.
    const std::string key = "pellam-announce:" + GuidText(MakeGuid(1)).substr(1, 8) +
                            GuidText(MakeGuid(1)).substr(10, 4) + GuidText(MakeGuid(1)).substr(15, 4) +
                            GuidText(MakeGuid(1)).substr(20, 4) + GuidText(MakeGuid(1)).substr(25, 12);
    // For type 3, the stored plays left are the entry's numbers less what was played. With 2,0,1
    // left and 0,0,1 played, the result is "2,0,0". With 0,4,4 left and 1,0,0 played, it stays
    // "0,4,4", because begin does not go below zero. Type 1 writes nothing, so the empty default
    // comes back.
    EXPECT_EQ(std::string(QorGetIniString(key.c_str(), "").SafeGetStr()), r.stored ? r.stored : "");
    // The next play list's entry takes the stored numbers.
    if (r.stored) {
      // The listed entry still carries its original numbers, so matching the stored text shows
      // that the ini value overrides them.
      List({e});
      ASSERT_EQ(client->GetPlayList().size(), 1u);
      auto *x = client->GetPlayList()[0];
      EXPECT_EQ(std::to_string(x->dwPlaysBegin) + "," + std::to_string(x->dwPlaysDuring) + "," +
                    std::to_string(x->dwPlaysEnd),
                r.stored);
    }
  }
}

TEST_F(PellamReports, PlaysWithoutASessionWaitForTheNextOne) {
  freeBytes = 0;
  Start();
  Up();
  Entry e{1};
  List({e});
  client->OnClose(Id());
  // A play while disconnected starts a connection at once; the counts wait
  // through the handshake.
  client->NotifyReportPlayed(MakeGuid(1), 1, 0, 0);
  // One connect came from Start and the second from the play made while closed.
  EXPECT_EQ(link.connects.size(), 2u);
  client->OnConnection(Id());
  client->NotifyReportPlayed(MakeGuid(1), 0, 1, 0);
  client->NotifyReportPlayed(MakeGuid(77), 1, 0, 0);  // unknown clip: dropped
  number = 1;
  // The Version reply and then Ready complete the handshake. Reports still wait for the play list,
  // as the empty result below shows.
  Send(2, {1, 0, 0, 0});
  Send(301, Bytes(27, 0));
  EXPECT_TRUE(Reports().empty());
  List({e});
  std::vector<Report> rep = Reports();
  ASSERT_EQ(rep.size(), 1u);
  EXPECT_EQ(rep[0].begin, 1u);
  // The play made before the connection and the one made during the handshake reach the service as
  // a single report with begin 1 and during 1.
  EXPECT_EQ(rep[0].during, 1u);
}

// Reports that no longer fit the send buffer: the session ends, and the
// counts not yet sent go out with the next session.
TEST_F(PellamReports, ReportsThatCannotBeQueuedAreNotLost) {
  freeBytes = 0;
  Start();
  Up();
  std::vector<Entry> entries;
  for (uint32_t i = 1; i <= 4; ++i) {
    Entry e{i};
    e.weight = 10 - i;
    entries.push_back(e);
  }
  List(entries);
  link.Take();
  // Each pass reconnects after the hour and records its play while the handshake is pending, so
  // all four counts queue for the same session.
  for (uint32_t i = 1; i <= 4; ++i) {
    // Stay unreported while the session waits in its handshake.
    client->OnClose(Id());
    Tick(CQorPellam::kReconnectMs + 1);
    client->OnConnection(Id());
    client->NotifyReportPlayed(MakeGuid(i), i, 0, 0);
  }
  number = 1;
  Send(2, {1, 0, 0, 0});
  link.Take();
  // Room for the Ready reply and one report, not two.
  link.capacity = link.sent.size() + 16 + 44 + 16 + 10;
  Send(301, Bytes(27, 0));
  List(entries);
  // State 0 shows that the second report, finding no room, ended the session rather than being
  // dropped.
  EXPECT_EQ(client->GetSessionState(), 0u);
  std::vector<Report> first = Reports();
  ASSERT_EQ(first.size(), 1u);
  // Lifting the limit and clearing the sent frames lets the next Reports call see only the new
  // session's frames.
  link.capacity = SIZE_MAX;
  link.sent.clear();
  Tick(CQorPellam::kReconnectMs + 1);
  Up();
  List(entries);
  std::vector<Report> rest = Reports();
  std::vector<uint32_t> got = {first[0].begin};
  for (const Report &r : rest)
    got.push_back(r.begin);
  // Across both sessions, each clip's count arrives exactly once, in clip order.
  EXPECT_EQ(got, (std::vector<uint32_t>{1, 2, 3, 4}));
}

// Splits text on CRLF. Text must end with CRLF; a tail without one fails the check and is dropped.
std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t crlf = text.find("\r\n", at);
    EXPECT_NE(crlf, std::string::npos);
    if (crlf == std::string::npos)
      break;
    out.push_back(text.substr(at, crlf - at));
    at = crlf + 2;
  }
  return out;
}

// The quoted value of a line, with its escapes undone.
std::string Unquote(const std::string &v) {
  std::string out;
  EXPECT_GE(v.size(), 2u);
  EXPECT_EQ(v.front(), '"');
  EXPECT_EQ(v.back(), '"');
  for (size_t i = 1; i + 1 < v.size(); ++i) {
    // A backslash makes the next character literal. A backslash just before the closing quote has
    // nothing after it and is kept as is. For example, "a\"b" reads back as a"b.
    if (v[i] == '\\' && i + 2 < v.size())
      ++i;
    else
      EXPECT_NE(v[i], '"') << "unescaped quote in " << v;
    out += v[i];
  }
  return out;
}

// A display of 0 shows as "10" seconds. A nonzero flags value adds the draw-style line. Rows with
// no expected lines must produce no call at all.
TEST_F(PellamReports, TextAdsAreOneLinePerKeyWhateverTheServiceSends) {
  struct Row {
    const char *name;
    std::string text, url;
    uint32_t display, flags;
    std::vector<std::string> lines;  // empty: nothing shown
  } rows[] = {
      {"plain, display 0, flags 0", "Call now", "http://ads.test/x", 0, 0,
       {"MessageID1=\"VoiceAd4935A772FA3B4699920907C2DB70AD92\"", "MessageIgnorePreviouslyShown1=1",
        "MessageText1=\"Call now\"", "MessageURL1=\"http://ads.test/x\"", "MessageDisplayInSeconds1=\"10\""}},
      {"flags give the draw style", "Hi", "https://ads.test/", 7, 3,
       {"MessageID1=\"VoiceAd4935A772FA3B4699920907C2DB70AD92\"", "MessageIgnorePreviouslyShown1=1",
        "MessageText1=\"Hi\"", "MessageURL1=\"https://ads.test/\"", "MessageDisplayInSeconds1=\"7\"",
        "MessageDrawStlye1=\"3\""}},
      {"quotes, backslash, CR LF and an injected key", "a\"b\\\r\nMessageURL1=\"http://x/';touch /tmp/pwn;'\"",
       "http://ads.test/\"q\"", 0, 0,
       {"MessageID1=\"VoiceAd4935A772FA3B4699920907C2DB70AD92\"", "MessageIgnorePreviouslyShown1=1",
        "MessageText1=\"a\\\"b\\\\MessageURL1=\\\"http://x/';touch /tmp/pwn;'\\\"\"",
        "MessageURL1=\"http://ads.test/\\\"q\\\"\"", "MessageDisplayInSeconds1=\"10\""}},
      {"a URL with CR LF inside", "t", "http://a.test/\r\nMessageID1=\"x\"", 0, 0, {}},
      {"a URL that is not a web address", "t", "file:///etc/passwd", 0, 0, {}},
      {"a URL with a settings macro", "t", "http://evil.test/?p=$password:sip$", 0, 0, {}},
      {"no text", "", "http://ads.test/", 0, 0, {}},
      {"no URL", "t", "", 0, 0, {}},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    freeBytes = 0;
    Start();
    Up();
    Entry e{1};
    e.text = r.text;
    e.url = r.url;
    e.display = r.display;
    e.flags = r.flags;
    List({e});
    client->NotifyDisplayTextAd(MakeGuid(1));
    // An unknown clip must add no call, which the count of 1 below confirms.
    client->NotifyDisplayTextAd(MakeGuid(9));  // no such clip
    std::vector<std::string> shown = calls.With("IQorSIPUI::NotifyMessagesAvailable");
    if (r.lines.empty()) {
      EXPECT_TRUE(shown.empty());
      continue;
    }
    ASSERT_EQ(shown.size(), 1u);
    const std::string prefix = "IQorSIPUI::NotifyMessagesAvailable('";
    const std::string suffix = "',1)";
    ASSERT_EQ(shown[0].compare(0, prefix.size(), prefix), 0);
    ASSERT_EQ(shown[0].compare(shown[0].size() - suffix.size(), suffix.size(), suffix), 0);
    // What remains between the call's prefix and suffix is the INI text handed to the message
    // window.
    std::string ini = shown[0].substr(prefix.size(), shown[0].size() - prefix.size() - suffix.size());
    std::vector<std::string> lines = Lines(ini);
    EXPECT_EQ(lines, r.lines);
    // The values read back as the service's texts without control characters.
    std::string text;
    // The expected text is the service's text with CR and LF removed; quotes and backslashes come
    // back through Unquote.
    for (char c : r.text)
      if (c != '\r' && c != '\n')
        text += c;
    EXPECT_EQ(Unquote(lines[2].substr(strlen("MessageText1="))), text);
  }
}

}  // namespace
}  // namespace pellam_test
