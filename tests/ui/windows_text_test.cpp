// The diagnostics log and the server-message queue without a display: cuts,
// UTF-8 repair, masked secrets, build ordering, filters, caps and what is
// remembered in the settings.
#include <gtest/gtest.h>

#include "settings/qorsettings.h"
#include "settings/settings_fixture.h"
#include "ui/windows/qordiagnosticslog.h"
#include "ui/windows/qormessagequeue.h"

#include <time.h>

#include <string>
#include <vector>

namespace {

// A text counts as valid when repairing it changes nothing, which relies on QorRepairUtf8
// returning valid input byte for byte, as the "plain" and accented rows of the repairs table
// check.
bool ValidUtf8(const std::string &s) { return QorRepairUtf8(s.data(), s.size()) == s; }

// Builds a line of exactly `bytes` bytes, CRLF included, so Line(100) is 98 fill characters and
// "\r\n"; `bytes` must be at least 2, or the subtraction wraps around in size_t.
std::string Line(size_t bytes, char fill = 'a') { return std::string(bytes - 2, fill) + "\r\n"; }

// ---- Diagnostics log --------------------------------------------------------------------

TEST(DiagnosticsLog, CutsStartAtALineAndKeepAtMostTheConfiguredLength) {
  // Each row fills the log, then checks the kept size against [minKept, maxKept]. Trace of "one
  // over": 500 lines of 100 bytes give 50000 and the "x" makes 50001; keeping the last 10000 would
  // start at byte 40001, inside a line, so the cut moves to the next line start at 40100, leaving
  // 50001 - 40100 = 9901 bytes. In "on a line start" the total is 50100, and the last 10000 begin
  // at 40100, which is a line start.
  struct {
    const char *name;
    uint32_t threshold, keep;
    size_t lines, lineBytes;  // filled first
    std::string last;         // then added
    size_t minKept, maxKept;
  } cases[] = {
      // A log of exactly the threshold is kept whole.
      {"at threshold", 50000, 10000, 500, 100, "", 50000, 50000},
      // One byte over: the cut moves forward to the next line start.
      {"one over", 50000, 10000, 500, 100, "x", 9901, 10000},
      // A cut that falls on a line start keeps exactly the length.
      {"on a line start", 50000, 10000, 500, 100, Line(100), 10000, 10000},
      // Over the threshold but not longer than the kept length: whole.
      {"keep above threshold", 100, 1000, 5, 100, "", 500, 500},
  };
  for (const auto &c : cases) {
    CQorDiagnosticsLog log;
    log.SetLimits(c.threshold, c.keep);
    for (size_t i = 0; i < c.lines; ++i)
      log.Append(Line(c.lineBytes).c_str());
    // An empty `last` adds no bytes, so those rows measure only the filled lines.
    log.Append(c.last.c_str());
    const std::string &t = log.Text();
    EXPECT_GE(t.size(), c.minKept) << c.name;
    EXPECT_LE(t.size(), c.maxKept) << c.name;
    // Every filled line begins with 'a', so finding the first 'a' at index 0 shows that the text
    // does not open on the CR or LF left over from a split line ending.
    EXPECT_EQ(0u, t.find('a')) << c.name << ": the log starts with a whole line";
  }
}

TEST(DiagnosticsLog, TextStaysValidUtf8WhateverIsAddedOrCut) {
  CQorDiagnosticsLog log;
  log.SetLimits(50000, 10000);
  // One long line of three-byte characters: the cut has no line start to go to.
  std::string euros;
  // 400 characters of three bytes each, so each append adds 1200 bytes and no line ending.
  for (int i = 0; i < 400; ++i)
    euros += "\xE2\x82\xAC";
  // Appends until the first cut: 41 appends give 49200 bytes, and the 42nd gives 50400, which is
  // over the threshold.
  while (log.Cuts() == 0)
    log.Append(euros.c_str());
  ASSERT_LE(log.Text().size(), 10000u);
  // A tail of 10000 bytes would start at 40400, the third byte of the character that starts at
  // 40398. Moving on to the next character start at 40401 leaves 9999 bytes, hence a lower bound
  // just under the kept length.
  EXPECT_GT(log.Text().size(), 9990u);
  EXPECT_TRUE(ValidUtf8(log.Text()));
  // A peer's packet with a Latin-1 byte and a truncated sequence.
  log.Append("RECEIVE << 10.0.0.1:5060\r\nFrom: \"Ren\xE9\" <sip:r@x>\r\nX: \xE2\x82\r\n");
  EXPECT_TRUE(ValidUtf8(log.Text()));
  // The lone byte after "Ren" is replaced by the same three-byte sequence the repairs table uses
  // for each bad byte, and the closing quote after it is kept.
  EXPECT_NE(std::string::npos, log.Text().find("Ren\xEF\xBF\xBD\""));

  // Each row pairs an input with its expected repair. Valid two- and four-byte sequences pass
  // through unchanged. Each byte of an overlong or surrogate encoding gets its own replacement, so
  // a rejected sequence of n bytes becomes n replacements.
  struct {
    std::string in, out;
  } repairs[] = {
      {"plain", "plain"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},      // overlong "/"
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  // Checks the repair function on its own, apart from any log.
  for (const auto &r : repairs)
    EXPECT_EQ(r.out, QorRepairUtf8(r.in.data(), r.in.size())) << r.in;
}

TEST(DiagnosticsLog, SecretsNeverReachTheLog) {
  // `gone` lists the substrings that must be absent after Append, and `kept` lists those that must
  // still be there, so each row shows both that the secret is masked and that the text around it
  // survives. The rows cover Digest response and cnonce values, a lower-case header name with no
  // space after the colon, Basic credentials, a password query parameter, a quoted "Password:"
  // value and the configured secret inside a SIP URI.
  struct {
    std::string in;
    std::vector<std::string> gone, kept;
  } cases[] = {
      {"SEND >> 1.2.3.4:5060\r\nAuthorization: Digest username=\"alice\", realm=\"r\", "
       "response=\"0123abcd\", cnonce=\"c9f0\", nc=00000001\r\nCSeq: 2 REGISTER\r\n",
       {"0123abcd", "c9f0"},
       {"username=\"alice\"", "CSeq: 2 REGISTER", "nc=00000001"}},
      {"proxy-authorization:Digest response=ffee99,username=\"b\"\r\n", {"ffee99"}, {"username=\"b\""}},
      {"Proxy-Authorization: Basic dXNlcjpwYXNz\r\n", {"dXNlcjpwYXNz"}, {"Basic"}},
      {"GET /login?user=bob&password=hunter22&x=1\r\n", {"hunter22"}, {"user=bob", "x=1"}},
      {"Corvix login: Password: \"quoted secret\"\r\n", {"quoted secret"}, {"Corvix login"}},
      // The stored password itself, wherever it shows.
      {"INVITE sip:s3cretPw@host SIP/2.0\r\n", {"s3cretPw"}, {"INVITE sip:"}},
      // Too short to be masked everywhere; nothing else is touched.
      {"To: <sip:ab@c>\r\nVia: SIP/2.0/UDP 1.2.3.4\r\n", {}, {"To: <sip:ab@c>\r\nVia: SIP/2.0/UDP 1.2.3.4\r\n"}},
  };
  for (const auto &c : cases) {
    CQorDiagnosticsLog log;
    // The configured secrets include a two-character one and an empty one; the last row shows that
    // neither changes a text in which "ab" occurs.
    log.SetSecrets({"s3cretPw", "ab", ""});
    log.Append(c.in.c_str());
    for (const std::string &g : c.gone)
      EXPECT_EQ(std::string::npos, log.Text().find(g)) << c.in;
    for (const std::string &k : c.kept)
      EXPECT_NE(std::string::npos, log.Text().find(k)) << c.in << " -> " << log.Text();
  }
}

// Combines the seconds and nanoseconds of the calling thread's CPU clock into one double, so 2 s
// and 500000000 ns give 2.5.
double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

TEST(DiagnosticsLog, AHundredThousandLinesStayCheapAndBounded) {
  CQorDiagnosticsLog log;
  // Each line appended here is about 50 bytes, so 100000 lines put roughly 5 MB through a log that
  // is cut above 100000 bytes, which forces many cuts.
  log.SetLimits(100000, 20000);
  // The thread's own processor time, which other programs on the machine do
  // not stretch as they do the wall clock.
  const double start = ThreadCpuSeconds();
  for (int i = 0; i < 100000; ++i)
    log.Append(("RECEIVE << 127.0.0.1:5060 line " + std::to_string(i) + " SIP/2.0 200 OK\r\n").c_str());
  const double seconds = ThreadCpuSeconds() - start;
  EXPECT_LE(log.Text().size(), 100000u);
  // The trailing space makes the match end at the number, so only the very last append satisfies
  // it.
  EXPECT_NE(std::string::npos, log.Text().find("line 99999 "));
  // After all the cuts, the text still starts at a line start.
  EXPECT_EQ(0u, log.Text().find("RECEIVE"));
  // Linear work: a few hundred milliseconds of processor time.
  EXPECT_LT(seconds, 10.0);
}

// ---- Build texts, tokens and titles -----------------------------------------------------

TEST(MessageTexts, BuildTextsOrderByNumberThenLetters) {
  // Each row gives the expected sign of comparing a with b, and the swapped call must give the
  // opposite sign. Leading digits compare as numbers ("01105d" equals "1105d", and "999z" is below
  // "1000"). Letters compare without case, and a shorter suffix sorts first ("1105z" is below
  // "1105aa"). The empty text is lowest, a text without digits sorts below "0", and a 20-digit
  // number, wider than 64 bits, still compares above "1".
  struct {
    const char *a, *b;
    int sign;
  } cases[] = {
      {"1105d", "1105d", 0}, {"1105d", "1105D", 0}, {"01105d", "1105d", 0}, {"1105d", "1106", -1},
      {"1106a", "1105d", 1},  {"1105", "1105a", -1}, {"1105z", "1105aa", -1}, {"999z", "1000", -1},
      {"", "1", -1},         {"", "", 0},       {"x", "0", -1},        {"99999999999999999999", "1", 1},
  };
  for (const auto &c : cases) {
    // Exactly -1, 0 or 1 is expected, so the function must return a normalised sign rather than
    // any negative or positive value.
    EXPECT_EQ(c.sign, QorCompareBuildTexts(c.a, c.b)) << c.a << " vs " << c.b;
    EXPECT_EQ(-c.sign, QorCompareBuildTexts(c.b, c.a)) << c.b << " vs " << c.a;
  }
}

TEST(MessageTexts, TokensAndTitles) {
  EXPECT_TRUE(QorIsMessageToken("msg-1.2_A"));
  // 64 characters is the longest token accepted; the 65-character one below is rejected.
  EXPECT_TRUE(QorIsMessageToken(std::string(64, 'x')));
  // The rejected texts are the empty one, one that is too long, and ones with a space, a colon, a
  // control byte, a non-ASCII letter or a slash. The accepted row shows that letters, digits, '-',
  // '.' and '_' are allowed.
  for (const std::string &bad : {std::string(), std::string(65, 'x'), std::string("a b"), std::string("a:b"),
                                std::string("a\x01"), std::string("\xC3\xA9"), std::string("a/b")})
    EXPECT_FALSE(QorIsMessageToken(bad)) << bad;
  // The title is the first line with any non-blank content, trimmed at both ends. Lines may end
  // with CRLF or a bare LF, and an all-blank text gives an empty title.
  struct {
    const char *text, *title;
  } titles[] = {{"Hello", "Hello"},           {"\r\n  \t\r\n First line \r\nsecond", "First line"},
                {"one\nline\n", "one"},        {"  \n\t\n", ""},
                {"\n\nrest without end", "rest without end"}};
  for (const auto &t : titles)
    EXPECT_EQ(t.title, QorMessageTitleFromText(t.text)) << t.text;
}

// ---- The queue against the settings ------------------------------------------------------

class MessageQueue : public SettingsTest {
 protected:
  // Queue ids from head to tail.
  static std::vector<std::string> Ids(const CQorMessageQueue &q) {
    std::vector<std::string> ids;
    for (size_t i = 0; i < q.Size(); ++i)
      ids.push_back(q.At(i).id);
    return ids;
  }
  // Counts the setting values under kOverrideKey whose names start with "displayed_message:".
  // rfind at position 0 is a prefix test. Names starting with "displayed_message_category_ignore:"
  // do not match, because an underscore follows "displayed_message" there, not a colon.
  size_t RememberedCount() {
    CVsList<CVsString> names;
    CVsList<DWORD> types;
    VsRegQuerySubValues(HKEY_CURRENT_USER, kOverrideKey, names, types);
    size_t n = 0;
    for (TVsStrick_VS_POS pos = names.GetHeadPosition(); pos;)
      n += std::string(names.GetNext(pos).SafeGetStr()).rfind("displayed_message:", 0) == 0;
    return n;
  }
};

TEST_F(MessageQueue, FiltersDecideWhatIsQueued) {
  // Marks "seen" and "again" as already shown before any reply is read.
  QorSetIniDWORD("displayed_message:seen", 1, false);
  QorSetIniDWORD("displayed_message:again", 1, false);
  // The rows show the following. A reply without a message 1 queues nothing. A message with text
  // but no id is queued with an empty id. The platform must be LINUX or all, in any case. An id
  // already shown is skipped unless MessageIgnorePreviouslyShown is set. A message with an
  // unusable id or category is dropped while its neighbours stay.
  struct {
    const char *name;
    std::string reply;
    // `queued` is the expected id order. In "builds", the strict Older and Newer conditions reject
    // an equal build, and message 7 passes through its "-2" key after 900 fails, with 1105D
    // matching 1105d regardless of case.
    std::vector<std::string> queued;
  } cases[] = {
      {"unnumbered keys", "MessageID=a\nMessageText=b\n", {}},
      {"first empty", "MessageText2=late\nMessageID2=late\n", {}},
      {"not an INI reply", "<html>\x01\x02", {}},
      {"plain", "MessageID1=m1\nMessageText1=t\nMessageID2=m2\nMessageText2=t\n", {"m1", "m2"}},
      {"text only", "MessageText1=no id\n", {""}},
      {"platforms",
       "MessageID1=p1\nMessageText1=t\nMessagePlatform1=Other\n"
       "MessageID2=p2\nMessageText2=t\nMessagePlatform2=LINUX\n"
       "MessageID3=p3\nMessageText3=t\nMessagePlatform3=all\n",
       {"p2", "p3"}},
      {"already shown",
       "MessageID1=seen\nMessageText1=t\nMessageID2=again\nMessageText2=t\nMessageIgnorePreviouslyShown2=1\n",
       {"again"}},
      // This build is 1105d: each condition is a real comparison.
      {"builds",
       "MessageID1=eq\nMessageText1=t\nMessageAllVersionsEqualToPrivateBuild1=1105d\n"
       "MessageID2=eqOther\nMessageText2=t\nMessageAllVersionsEqualToPrivateBuild2=1104\n"
       "MessageID3=older\nMessageText3=t\nMessageAllVersionsOlderThanPrivateBuild3=1106a\n"
       "MessageID4=notOlder\nMessageText4=t\nMessageAllVersionsOlderThanPrivateBuild4=1105d\n"
       "MessageID5=newer\nMessageText5=t\nMessageAllVersionsNewerThanPrivateBuild5=1105c\n"
       "MessageID6=notNewer\nMessageText6=t\nMessageAllVersionsNewerThanPrivateBuild6=1200\n"
       "MessageID7=second\nMessageText7=t\nMessageAllVersionsEqualToPrivateBuild7=900\n"
       "MessageAllVersionsEqualToPrivateBuild7-2=1105D\n",
       {"eq", "older", "newer", "second"}},
      {"unusable names",
       "MessageID1=a/b\nMessageText1=t\nMessageID2=ok\nMessageText2=t\nMessageShowAgainQuestionCategory2=c\x01\n"
       "MessageID3=" + std::string(65, 'x') + "\nMessageText3=t\nMessageID4=fine\nMessageText4=t\n",
       {"fine"}},
  };
  for (const auto &c : cases) {
    CQorMessageQueue q;
    // false adds the messages at the back of the queue; the next test shows that true puts them at
    // the front.
    q.Add(c.reply.c_str(), false);
    EXPECT_EQ(c.queued, Ids(q)) << c.name;
  }
  CQorMessageQueue q;
  // One message with every optional key, to check that each key lands in its field; the override
  // keys may be negative.
  q.Add("MessageID1=f\nMessageText1=hello\nMessageURL1=http://127.0.0.1/x\nMessageDisplayInSeconds1=3\n"
        "MessageOverrideX1=-5\nMessageOverrideHeight1=7\nMessageShowAgainQuestionCategory1=news\n"
        "MessageShowAgainForce1=1\nMessageShowAgainQuestionTitle1=Again?\n",
        false);
  ASSERT_EQ(1u, q.Size());
  const TQorServerMessage &m = q.At(0);
  EXPECT_EQ("http://127.0.0.1/x", m.url);
  EXPECT_EQ(3u, m.displaySeconds);
  EXPECT_EQ(2069u, m.drawStyle);
  EXPECT_EQ(-5, m.override.x);
  EXPECT_EQ(7, m.override.height);
  EXPECT_EQ("news", m.category);
  EXPECT_TRUE(m.force);
  EXPECT_EQ("Again?", m.questionTitle);
  // A message that has just been added has not been shown yet, so shownAt is 0.
  EXPECT_EQ(0u, m.shownAt);
}

TEST_F(MessageQueue, FrontInsertsBeforeTheHeadAndTheQueueAndTheRememberedIdsAreCapped) {
  CQorMessageQueue q;
  q.Add("MessageID1=a\nMessageText1=t\n", false);
  // Added at the front, the two messages keep their own order ahead of "a".
  q.Add("MessageID1=b\nMessageText1=t\nMessageID2=c\nMessageText2=t\n", true);
  q.Add("MessageID1=d\nMessageText1=t\n", false);
  EXPECT_EQ((std::vector<std::string>{"b", "c", "a", "d"}), Ids(q));

  // 2000 numbered messages, far more than the queue holds.
  std::string many;
  for (int i = 1; i <= 2000; ++i)
    many += "MessageID" + std::to_string(i) + "=id" + std::to_string(i) + "\nMessageText" + std::to_string(i) +
            "=t\n";
  q.Add(many.c_str(), false);
  EXPECT_EQ(CQorMessageQueue::kMaxQueued, q.Size());
  // Reaching the cap does not push out the head, so "b" stays first.
  EXPECT_EQ("b", q.At(0).id);

  // 510 ids. The remembered count must end at kMaxRemembered, with id509 kept and id0 gone, so the
  // earliest remembered ids are the ones dropped.
  for (int i = 0; i < 510; ++i)
    CQorMessageQueue::RememberShown("id" + std::to_string(i));
  EXPECT_EQ(CQorMessageQueue::kMaxRemembered, RememberedCount());
  EXPECT_TRUE(CQorMessageQueue::WasShown("id509"));
  EXPECT_FALSE(CQorMessageQueue::WasShown("id0"));
  // Ids that cannot be setting names are never written.
  CQorMessageQueue::RememberShown("bad id\n");
  // Category names follow the same rule: one with a space is not stored.
  CQorMessageQueue::StoreCategoryAnswer("bad category", true);
  EXPECT_FALSE(RegistryHas("displayed_message:bad id\n"));
  EXPECT_FALSE(RegistryHas("displayed_message_category_ignore:bad category"));
  // A category with no stored answer reads 0xFFFFFFFF; after storing true, it reads 1.
  EXPECT_EQ(0xFFFFFFFFu, CQorMessageQueue::CategoryAnswer("news"));
  CQorMessageQueue::StoreCategoryAnswer("news", true);
  EXPECT_EQ(1u, CQorMessageQueue::CategoryAnswer("news"));
}

}  // namespace
