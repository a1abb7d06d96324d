// Menu handler: call lists and phone book kept in the registry file across
// restarts, calls from the lists, the sink operations, and the phone-book CSV
// checked against python3's csv module and hostile files.
#include "ui/menuhandler/qormenuhandler.h"

#include "settings/qorproxyinfo.h"
#include "settings/settings_fixture.h"
#include "private_namespace.h"
#include "xvfb_tools.h"

#include <csignal>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <sys/mount.h>
#include <sys/resource.h>
#include <thread>

namespace {

// Line record whose dial-tone state and typed text are set per case. Account 99 shows whether the
// handler chose an account at all.
struct TLine : IQorMenuLineRecord {
  bool dialTone = true;
  std::string dialText;
  uint32_t account = 99;
  bool IsAtDialTone() const override { return dialTone; }
  std::string GetDialText() const override { return dialText; }
  void SetDialText(const std::string &t) override { dialText = t; }
  void SetAccountID(uint32_t a) override { account = a; }
};

// Records what the handler asks of the user-interface component.
struct TRecordingHost : IQorMenuHandlerHost {
  // Answers the host gives to the handler's questions, each set by the test before the call that
  // asks.
  bool modal = false, buttonDown = true, conference = false, launch = false, underWay = false;
  // 0xFFFFFFFF stands for "no focus line", as GetUnusedLineID also uses it for "no free line".
  uint32_t focus = 0xFFFFFFFFu;
  // The first element is the line offered as unused; an empty vector means that none is free.
  std::vector<uint32_t> freeLines;
  std::map<uint32_t, TLine> lines;
  std::map<uint32_t, CQorProxyInfo> accounts;
  // Records `focus` at the moment of pressing, so the test sees which line was put in focus before
  // the dial.
  std::vector<uint32_t> dialled;  // lines the dial button was pressed for
  // `messages` keeps error and info dialogs as "caption|text", so one string compares both parts.
  std::vector<std::string> opened, accountRequests, messages, log;
  std::vector<int> reloads, audioTests;
  std::string saveName, openName;
  // The answer to "replace the existing file?" during export.
  bool overwrite = true;
  // When set, AskImportOptions reports a cancel.
  bool cancelOptions = false;
  int optionsAsked = 0;

  bool IsModalDialogUp() override { return modal; }
  IQorSIPUI *GetSelfProxy() override { return nullptr; }
  void GetMenuWindowExtraSize(int &w, int &h) override { w = h = 0; }
  bool IsMenuOrAddressButtonDown() override { return buttonDown; }
  void SetDialButtonState() override { log.push_back("dialbutton"); }
  void RepaintMenuWindow() override { log.push_back("repaint"); }
  void PaintMenuNow() override { log.push_back("paint"); }
  void NotifyReloadSettingsByType(IQorSIPUI::EReloadSettingsType t) override { reloads.push_back(t); }
  // With exact false an unknown account falls back to account 0. With only accounts 3 and 5 set,
  // account 7 finds neither itself nor 0 and gives null.
  const CQorProxyInfo *GetProxyInfo(uint32_t a, bool exact) override {
    auto it = accounts.find(a);
    if (it == accounts.end() && !exact)
      it = accounts.find(0);
    return it == accounts.end() ? nullptr : &it->second;
  }
  uint32_t GetFocusLineID() override { return focus; }
  bool IsFocusLineInConference() override { return conference; }
  uint32_t GetUnusedLineID() override { return freeLines.empty() ? 0xFFFFFFFFu : freeLines.front(); }
  // existingOnly returns null for an unknown line; otherwise operator[] creates a default TLine.
  // putInFocus moves the focus that DialButtonPressed later records.
  IQorMenuLineRecord *GetLineByID(uint32_t line, bool existingOnly, bool putInFocus) override {
    if (existingOnly && !lines.count(line))
      return nullptr;
    if (putInFocus)
      focus = line;
    return &lines[line];
  }
  void DialButtonPressed(bool) override { dialled.push_back(focus); }
  void ShellExecuteThis(const std::string &t) override { opened.push_back(t); }
  bool WeAreGettingLaunchedOnWindowsStartUp() override { return launch; }
  void GetWindowsToLaunchUsOnStartUp(bool l) override { launch = l; }
  bool IsAccountRequestUnderWay() override { return underWay; }
  void StartAccountRequestFromURL(const std::string &url) override { accountRequests.push_back(url); }
  void RequestDiagnosticsWindowToggle() override { log.push_back("diagnostics"); }
  void RequestAudioTest(IQorSIPProtocol::EAudioTest t) override { audioTests.push_back(t); }
  // An empty saveName stands for a cancelled file dialog.
  bool ChooseSaveFileName(std::string &p) override {
    p = saveName;
    return !p.empty();
  }
  // Same for opening: an empty openName cancels the import.
  bool ChooseOpenFileName(std::string &p) override {
    p = openName;
    return !p.empty();
  }
  bool AskImportOptions() override {
    ++optionsAsked;
    return !cancelOptions;
  }
  bool ConfirmOverwrite(const std::string &) override { return overwrite; }
  void ShowErrorMessage(const std::string &text, const std::string &caption) override {
    messages.push_back(caption + "|" + text);
  }
  void ShowInfoMessage(const std::string &text, const std::string &caption) override {
    messages.push_back(caption + "|" + text);
  }
};

// Reads in binary so CR LF pairs and a byte-order mark reach the checks unchanged.
std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Two lowercase hexadecimal digits per byte ('A', 0x41, becomes "41"), so any byte crosses the
// pipe to and from python as plain text.
std::string Hex(const std::string &s) {
  static const char *d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// Reads pairs of hex digits; an odd last digit is ignored by the i + 1 < size bound.
std::string Unhex(const std::string &h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

// Lines of space-separated hexadecimal fields.
std::vector<std::vector<std::string>> ParseHexRows(const std::string &text) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> row;
    size_t p = 0;
    for (;;) {
      size_t sp = line.find(' ', p);
      row.push_back(Unhex(line.substr(p, sp == std::string::npos ? std::string::npos : sp - p)));
      if (sp == std::string::npos)
        break;
      p = sp + 1;
    }
    rows.push_back(row);
  }
  return rows;
}

// Reads the file with python's csv module and prints each row as space-separated hex fields, so
// the test compares exact bytes per field.
const char kPythonReader[] =
    "import csv,sys,binascii\n"
    "with open(sys.argv[1],newline='',encoding='utf-8') as f:\n"
    "  for r in csv.reader(f):\n"
    "    print(' '.join(binascii.hexlify(x.encode('utf-8')).decode() for x in r))\n";

// Arguments after the hex table come in triples: output path, line ending ("crlf", "lf" or "cr")
// and a blank flag; "1" writes an empty line before every row.
const char kPythonWriter[] =
    "import csv,sys,binascii\n"
    "src=sys.argv[1]\n"
    "rows=[[binascii.unhexlify(x).decode('utf-8') for x in l.split(' ')] for l in open(src).read().splitlines() if l]\n"
    "for dst,le,blank in zip(*[iter(sys.argv[2:])]*3):\n"
    "  le={'crlf':'\\r\\n','lf':'\\n','cr':'\\r'}[le]\n"
    "  with open(dst,'w',newline='',encoding='utf-8') as f:\n"
    "    w=csv.writer(f,lineterminator=le)\n"
    "    for r in rows:\n"
    "      if blank=='1': f.write(le)\n"
    "      w.writerow(r)\n";

class MenuHandlerTest : public SettingsTest {
 protected:
  // Account 3 has a domain and account 5 dials IP directly. Cases rely on these for URL shortening
  // and for the account texts.
  void SetUp() override {
    SettingsTest::SetUp();
    CQorProxyInfo a3;
    a3.SetDomain(CVsString("pbx3.example"));
    host_.accounts[3] = a3;
    CQorProxyInfo a5;
    a5.SetDirectDialIP(true);
    host_.accounts[5] = a5;
  }
  // The order matters: create the menu, then report the load complete, which is what makes the
  // lists usable. CallsBeforeTheMenusLoadAreRecorded places calls between the two steps.
  std::unique_ptr<CQorMenuHandler> Make(TRecordingHost &host) {
    std::unique_ptr<CQorMenuHandler> h(new CQorMenuHandler(&host));
    h->SetClock([this] { return clock_; });
    h->CreateMenuHandlerMenu();
    h->MenuHandlerLoadMenuComplete();
    return h;
  }
  // Book indexes start at 1 and go on until the handler reports no entry.
  std::vector<TQorPhoneBookEntry> Book(CQorMenuHandler &h) {
    std::vector<TQorPhoneBookEntry> out;
    for (size_t n = 1;; ++n) {
      TQorPhoneBookEntry e;
      bool ns = false;
      if (!h.GetMenuHandlerAddressBookEntry(n, e, ns))
        break;
      out.push_back(e);
    }
    return out;
  }
  // Same walk over the received or dialled call list, newest first.
  std::vector<TQorCallHistoryEntry> History(CQorMenuHandler &h, bool received) {
    std::vector<TQorCallHistoryEntry> out;
    for (size_t n = 1;; ++n) {
      TQorCallHistoryEntry e;
      if (!h.GetMenuHandlerCallHistoryEntry(received, n, e))
        break;
      out.push_back(e);
    }
    return out;
  }
  static TQorPhoneBookEntry E(DWORD a, const std::string &n, const std::string &u, DWORD t = 0,
                              const std::string &s = "") {
    TQorPhoneBookEntry e;
    e.account = a;
    e.name = n;
    e.url = u;
    e.type = t;
    e.speedDial = s;
    return e;
  }
  // Finds a list by its special command or filter and returns its child i, or null when the list
  // is missing.
  static CQorMenu2 *Entry(CQorMenuHandler &h, const char *list, size_t i) {
    CQorMenu2 *l = h.GetRootMenu()->SearchChildrenForSpecialCommandOrFilter(list);
    return l ? l->GetChildAtIndex(i) : nullptr;
  }
  std::string Dir() { return temp_.Dir(); }

  TRecordingHost host_;
  // Milliseconds the handler reads through SetClock; tests step it to produce exact call
  // durations.
  uint64_t clock_ = 1000;
};

// ---------------------------------------------------------------- CSV text

TEST(PhoneBookCSV, ExportFileNameLooksAtTheLastComponentOnly) {
  // ".csv" is added only when the last path component has no extension: the dot in "my.dir" does
  // not count, "book.txt" is kept, and empty stays empty.
  struct { const char *in, *out; } cases[] = {
      {"contacts", "contacts.csv"},
      {"/home/u/my.dir/contacts", "/home/u/my.dir/contacts.csv"},
      {"/home/u/book.csv", "/home/u/book.csv"},
      {"/home/u/book.txt", "/home/u/book.txt"},
      {"", ""},
  };
  for (auto &c : cases)
    EXPECT_EQ(QorExportFileName(c.in), c.out) << c.in;
}

TEST(PhoneBookCSV, CleanTextMakesValidUTF8WithoutControls) {
  // Control bytes become spaces, so CR LF gives two spaces. Each byte that is not part of valid
  // UTF-8 becomes one three-byte replacement sequence, and valid multi-byte text is kept.
  struct { std::string in, out; } cases[] = {
      {"plain", "plain"},
      {"caf\xe9 x", "caf\xEF\xBF\xBD x"},
      {"a\x01" "b\r\nc", "a b  c"},
      {"Zo\xC3\xAB \xE6\x97\xA5", "Zo\xC3\xAB \xE6\x97\xA5"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is not UTF-8
      {"\xE6\x97", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // cut sequence
  };
  for (auto &c : cases)
    EXPECT_EQ(QorCleanText(c.in), c.out) << c.in;
  // The cap never splits a character.
  std::string many;
  // 200 two-byte characters make 400 bytes. The cap leaves 256 bytes (128 characters); with one
  // byte in front only 255 fit, because the next character would be split.
  for (int i = 0; i < 200; ++i)
    many += "\xC3\xAB";
  std::string cut = QorCleanText(many);
  EXPECT_EQ(cut.size(), 256u);
  EXPECT_EQ(QorCleanText("x" + many).size(), 255u);
}

// A NUL in the middle; parsing stops there, so the row after it is never read.
const char kAfterNul[] = "0,\"A\",\"1\"\0" "0,\"B\",\"2\"\r\n";

// The file is parsed for account 7. The first two rows show that accounts 0 to 9 and the automatic
// account are kept while others, the end mark among them, become 7. Speed dials never come in.
TEST(PhoneBookCSV, HostileFilesChangeOnlyWhatTheyMay) {
  const std::string own = "Proxy ID,Name,SIP URL,Phone Type,Speed Dial\r\n";
  struct TCase {
    const char *what;
    std::string text;
    std::vector<TQorPhoneBookEntry> want;
  };
  auto E = [](DWORD a, const std::string &n, const std::string &u, DWORD t = 0) {
    TQorPhoneBookEntry e;
    e.account = a;
    e.name = n;
    e.url = u;
    e.type = t;
    return e;
  };
  std::vector<TCase> cases = {
      {"end mark as account", own + "4294967294,\"Eve\",\"sip:eve@127.0.0.1\",0,\"112\"\r\n1,\"Bob\",\"200\",1,\"\"\r\n",
       {E(7, "Eve", "sip:eve@127.0.0.1"), E(1, "Bob", "200", 1)}},
      {"accounts outside 0-9", own + "12,\"A\",\"1\",0,\"\"\r\n4294967295,\"B\",\"2\",0,\"\"\r\n9,\"C\",\"3\",9,\"\"\r\n",
       {E(7, "A", "1"), E(kQorAutoAccount, "B", "2"), E(9, "C", "3")}},
      {"doubled quotes", own + "0,\"Bob \"\"X\"\", Jr\",\"sip:bob@x\",2,\"5\"\r\n", {E(0, "Bob \"X\", Jr", "sip:bob@x", 2)}},
      {"unterminated quote", own + "0,\"Never ends\r\n2,3", {E(0, "Never ends  2,3", "")}},
      {"text after a closing quote", own + "0,\"Al\"ex,\"1\"\r\n", {E(0, "Alex", "1")}},
      {"text after the NUL", own + std::string(kAfterNul, sizeof kAfterNul - 1), {E(0, "A", "1")}},
      {"lone CR", own + "0,\"A\",\"1\"\r0,\"B\",\"2\"\r", {E(0, "A", "1"), E(0, "B", "2")}},
      {"controls and bad UTF-8", own + "0,\"\x01 caf\xe9\x7f\",\"1\x02\"\r\n", {E(0, "caf\xEF\xBF\xBD", "1")}},
      {"header only", own, {}},
      {"unknown columns", "a,b\r\n1,2\r\n", {}},
      {"empty name", own + "0,\"  \",\"1\"\r\n", {}},
      {"plus numbers and URIs", "Name,Home Phone,Mobile Phone,Pager\n"
                                "Al,+44 20 7946-0000,sip:alice@example.com,ab.c+1\n",
       {E(7, "Al", "+442079460000", 1), E(7, "Al", "sip:alice@example.com", 2), E(7, "Al", "abc1", 5)}},
  };
  for (const TCase &c : cases) {
    std::vector<TQorPhoneBookEntry> got;
    QorParsePhoneBookCSV(7, c.text.data(), c.text.size(), TQorImportOptions(), got);
    ASSERT_EQ(got.size(), c.want.size()) << c.what;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_TRUE(got[i] == c.want[i]) << c.what << " #" << i << ": " << got[i].account << " [" << got[i].name
                                       << "] [" << got[i].url << "] " << got[i].type << " [" << got[i].speedDial
                                       << "]";
    }
  }
}

TEST(PhoneBookCSV, HugeLinesRowsAndFieldsAreBounded) {
  std::vector<TQorPhoneBookEntry> got;
  // 100000 commas put 'x' in a far column and the row gives nothing. The second row's 100000-digit
  // number is cut to kQorMaxEntryText.
  std::string commas = "Name,Phone\n" + std::string(100000, ',') + "x\n" + "A," + std::string(100000, '7') + "\n";
  QorParsePhoneBookCSV(0, commas.data(), commas.size(), TQorImportOptions(), got);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_LE(got[0].url.size(), kQorMaxEntryText);

  std::string rows = "Name,Phone\r\n";
  for (size_t i = 0; i < kQorMaxCSVRows + 5; ++i)
    rows += "N" + std::to_string(i) + "," + std::to_string(i) + "\r\n";
  got.clear();
  // Five rows past kQorMaxCSVRows: the rows are cut at the cap and rowsCut reports it.
  TQorCSVImportResult r = QorParsePhoneBookCSV(0, rows.data(), rows.size(), TQorImportOptions(), got);
  EXPECT_TRUE(r.rowsCut);
  EXPECT_EQ(got.size(), kQorMaxCSVRows);
}

TEST(PhoneBookCSV, NameOrderPrefixAndPostfix) {
  // Numbers "(12)-3" lose their punctuation. The prefix and postfix wrap plain numbers but not
  // "sip:10". Order 0 gives "First Last", order 1 "Last, First" (so an empty first name leaves
  // "Doe,"), and order 2 imports nothing.
  const std::string text = "Last Name,First Name,Mobile Phone,Other Phone\r\nDoe,John,(12)-3,sip:10\r\nDoe,,4,\r\n";
  struct { DWORD order; const char *prefix, *postfix; std::vector<std::pair<std::string, std::string>> want; } cases[] = {
      {0, "", "", {{"John Doe", "123"}, {"John Doe", "sip:10"}, {"Doe", "4"}}},
      {1, "9", "#", {{"Doe, John", "9123#"}, {"Doe, John", "sip:10"}, {"Doe,", "94#"}}},
      {2, "", "", {}},
  };
  for (auto &c : cases) {
    TQorImportOptions o;
    o.nameOrder = c.order;
    o.prefix = c.prefix;
    o.postfix = c.postfix;
    std::vector<TQorPhoneBookEntry> got;
    QorParsePhoneBookCSV(0, text.data(), text.size(), o, got);
    ASSERT_EQ(got.size(), c.want.size()) << c.order;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].name, c.want[i].first);
      EXPECT_EQ(got[i].url, c.want[i].second);
    }
  }
}

// ---------------------------------------------------------------- export and import

TEST_F(MenuHandlerTest, ExportIsReadBackByPythonFieldForFieldAndReimports) {
  if (!xvfb_tools::HaveTool("python3"))
    GTEST_SKIP() << "python3 is not installed";
  auto h = Make(host_);
  // 240 characters, close to the text cap, so the long name survives export and import whole.
  std::string longName(240, 'L');
  std::vector<TQorPhoneBookEntry> book = {
      E(0, "Bob \"X\", Jr", "+44 20 7946 0000", 2, "7"),
      E(3, "Zo\xC3\xAB \xE6\x97\xA5\xE6\x9C\xAC", "sip:zoe@elsewhere.example", 1, ""),
      E(kQorAutoAccount, "a,b,\"c\"", "sip:x\"y@h", 5, ""),
      E(9, longName, "123", 0, ""),
  };
  for (auto &e : book)
    ASSERT_TRUE(h->SetMenuHandlerAddressBookEntry(e));
  // The stored entries, after the handler's own cleaning, are what the file is compared against,
  // not the input.
  std::vector<TQorPhoneBookEntry> held = Book(*h);
  ASSERT_EQ(held.size(), book.size());

  // A dot in the directory name, so the ".csv" rule looks at the last component only.
  mkdir((Dir() + "/my.dir").c_str(), 0700);
  host_.saveName = Dir() + "/my.dir/contacts";
  h->ExportCSV();
  const std::string path = host_.saveName + ".csv";
  std::string bytes = ReadFile(path);
  ASSERT_FALSE(bytes.empty());
  // The export writes no byte-order mark and ends each line with CR LF.
  EXPECT_NE(bytes.substr(0, 3), "\xEF\xBB\xBF");
  EXPECT_EQ(bytes.substr(bytes.size() - 2), "\r\n");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Only the owner may read or write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  WriteFile(Dir() + "/reader.py", kPythonReader);
  std::string out;
  ASSERT_EQ(xvfb_tools::RunTool({"python3", Dir() + "/reader.py", path}, &out), 0);
  auto rows = ParseHexRows(out);
  // One header row plus one row per entry.
  ASSERT_EQ(rows.size(), held.size() + 1);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"Proxy ID", "Name", "SIP URL", "Phone Type", "Speed Dial"}));
  for (size_t i = 0; i < held.size(); ++i) {
    std::vector<std::string> want = {std::to_string(held[i].account), held[i].name, held[i].url,
                                     std::to_string(held[i].type), held[i].speedDial};
    EXPECT_EQ(rows[i + 1], want) << i;
  }

  // A second phone imports the file: same entries with their own accounts;
  // speed dials stay behind.
  TRecordingHost other;
  other.accounts = host_.accounts;
  auto h2 = Make(other);
  other.openName = path;
  // Cancelling the import options cancels the import.
  other.cancelOptions = true;
  // Account 4 is the chosen one, but every entry's account here is valid on its own (0, 3,
  // automatic, 9), so each keeps it.
  h2->ChooseCSV(4);
  EXPECT_EQ(other.optionsAsked, 1);
  EXPECT_TRUE(Book(*h2).empty());
  other.cancelOptions = false;
  h2->ChooseCSV(4);
  std::vector<TQorPhoneBookEntry> back = Book(*h2);
  ASSERT_EQ(back.size(), held.size());
  for (size_t i = 0; i < held.size(); ++i) {
    TQorPhoneBookEntry want = held[i];
    want.speedDial.clear();
    if (want.url == "+44 20 7946 0000")  // comes back as the dialler takes it
      want.url = "+442079460000";
    EXPECT_TRUE(back[i] == want) << i << " [" << back[i].name << "] [" << back[i].url << "]";
  }
}

TEST_F(MenuHandlerTest, ImportsWhatPythonCsvWriterWrites) {
  if (!xvfb_tools::HaveTool("python3"))
    GTEST_SKIP() << "python3 is not installed";
  // Header and rows as python writes them; the table of what each row gives.
  const std::vector<std::string> header = {
      "Title", "First Name", "Middle Name", "Last Name", "Notes", "Home Phone", "Home Phone2", "Business Phone",
      "Business Phone2", "Mobile Phone", "Mobile Phone2", "Phone", "Residential Phone", "Assistant's Phone",
      "Car Phone", "Company Main Phone", "Other Phone", "Pager", "Primary Phone", "Radio Phone", "TTY/TDD Phone"};
  std::vector<std::vector<std::string>> rows;
  // Builds a full row in header order, leaving a cell empty when the map has no value for its
  // column.
  auto row = [&](std::map<std::string, std::string> v) {
    std::vector<std::string> r;
    for (const auto &c : header)
      r.push_back(v.count(c) ? v[c] : "");
    rows.push_back(r);
  };
  row({{"First Name", "John"}, {"Last Name", "Doe"}, {"Mobile Phone", "(12)-3"}});
  row({{"Title", "Dr."}, {"First Name", "Zo\xC3\xAB"}, {"Last Name", "M\xC3\xBCller, \"Z\""},
       {"Home Phone", "+44 20 7946 0000"}, {"Pager", "555.1234"}, {"Notes", std::string(5000, 'n') + ",\"x\""}});
  row({{"First Name", "Sip"}, {"Business Phone", "sip:al.x@example.com"}, {"TTY/TDD Phone", "1 2 3"}});
  // A row with no name gives no entry, so it is not in want0.
  row({{"Notes", "no name, skipped"}, {"Home Phone", "42"}});
  // Every phone column in table order, one contact.
  std::map<std::string, std::string> all = {{"First Name", "All"}};
  // Each phone column gets its own index as the number, so the expected entries show the order in
  // which columns are read.
  for (size_t i = 5; i < header.size(); ++i)
    all[header[i]] = std::to_string(i);
  row(all);
  struct TWant { std::string name, url; DWORD type; };
  std::vector<TWant> want0 = {
      {"John Doe", "123", 2}, {"Dr. Zo\xC3\xAB M\xC3\xBCller, \"Z\"", "+442079460000", 1},
      {"Dr. Zo\xC3\xAB M\xC3\xBCller, \"Z\"", "5551234", 5}, {"Sip", "sip:al.x@example.com", 0}, {"Sip", "123", 2}};
  // One expected phone type per phone column, in header order from index 5.
  const DWORD types[] = {1, 1, 0, 0, 2, 2, 1, 1, 0, 2, 3, 1, 5, 3, 2, 2};
  for (size_t i = 5; i < header.size(); ++i)
    want0.push_back({"All", std::to_string(i), types[i - 5]});

  std::string table;
  std::vector<std::vector<std::string>> file = {header};
  file.insert(file.end(), rows.begin(), rows.end());
  // The table goes to python as hex, so the UTF-8 names, quotes and commas reach the writer byte
  // for byte.
  for (const auto &r : file) {
    for (size_t i = 0; i < r.size(); ++i)
      table += (i ? " " : "") + Hex(r[i]);
    table += "\n";
  }
  WriteFile(Dir() + "/table.hex", table);
  WriteFile(Dir() + "/writer.py", kPythonWriter);

  // Line ending, blank lines between rows, name order, prefix and postfix: four files written from
  // the same rows.
  struct { const char *ending, *blank; DWORD order; const char *prefix, *postfix; } forms[] = {
      {"crlf", "0", 0, "", ""}, {"lf", "1", 0, "", ""}, {"cr", "1", 0, "", ""}, {"crlf", "1", 1, "9", "#"},
  };
  auto pathOf = [&](const char *ending, const char *blank, DWORD order) {
    return Dir() + "/book-" + ending + blank + std::to_string(order) + ".csv";
  };
  // A single python run writes all four files from the triples appended below.
  std::vector<std::string> argv = {"python3", Dir() + "/writer.py", Dir() + "/table.hex"};
  for (auto &f : forms) {
    argv.push_back(pathOf(f.ending, f.blank, f.order));
    argv.push_back(f.ending);
    argv.push_back(f.blank);
  }
  ASSERT_EQ(xvfb_tools::RunTool(argv), 0);
  for (auto &f : forms) {
    SCOPED_TRACE(std::string(f.ending) + " blank " + f.blank + " order " + std::to_string(f.order));
    const std::string path = pathOf(f.ending, f.blank, f.order);
    // Import options are read from these settings, written before the handler is made and the
    // import chosen.
    QorSetIniString("import_options:ImportPrefix", f.prefix, false);
    QorSetIniString("import_options:ImportPostfix", f.postfix, false);
    QorSetIniDWORD("import_options:ImportOptionsNameOrder", f.order, false);
    TRecordingHost host;
    auto h = Make(host);
    host.openName = path;
    h->ChooseCSV(3);
    std::vector<TQorPhoneBookEntry> got = Book(*h);
    ASSERT_EQ(got.size(), want0.size());
    for (size_t i = 0; i < got.size(); ++i) {
      std::string name = want0[i].name, url = want0[i].url;
      // Order 1 puts the last name first. The prefix and postfix wrap only numbers without '@', so
      // "123" becomes "9123#".
      if (f.order == 1) {
        static const std::map<std::string, std::string> last = {
            {"John Doe", "Doe, John"}, {"Sip", "Sip"}, {"All", "All"},
            {"Dr. Zo\xC3\xAB M\xC3\xBCller, \"Z\"", "M\xC3\xBCller, \"Z\", Dr. Zo\xC3\xAB"}};
        name = last.at(name);
        if (url.find('@') == std::string::npos)
          url = "9" + url + "#";
      }
      EXPECT_EQ(got[i].name, name) << i;
      EXPECT_EQ(got[i].url, url) << i;
      EXPECT_EQ(got[i].type, want0[i].type) << i;
      // Nothing in these files names an account, so every entry takes the chosen account 3.
      EXPECT_EQ(got[i].account, 3u) << i;
      EXPECT_EQ(got[i].speedDial, "") << i;
    }
  }
}

// Files as spreadsheets write them: python's "utf-8-sig" puts a byte-order
// mark first. The phone's own format with an empty Proxy ID cell and spaced
// numbers, and an address book whose first column is a name part; the user
// is told how many rows gave entries and how many were skipped.
TEST_F(MenuHandlerTest, ImportsFilesWithAByteOrderMarkAndReportsWhatItDid) {
  if (!xvfb_tools::HaveTool("python3"))
    GTEST_SKIP() << "python3 is not installed";
  WriteFile(Dir() + "/bom.py",
            "import csv,sys\n"
            "with open(sys.argv[1],'w',newline='',encoding='utf-8-sig') as f:\n"
            "  w=csv.writer(f)\n"
            "  w.writerow(['Proxy ID','Name','SIP URL','Phone Type','Speed Dial'])\n"
            "  w.writerow(['5','Ann','555 123 4567','2',''])\n"
            "  w.writerow(['','Bob','+1 (555) 987-6543','0',''])\n"
            "  w.writerow(['','','42','0',''])\n"
            "  w.writerow(['3','Carl','sip:carl@pbx3.example','1',''])\n"
            "with open(sys.argv[2],'w',newline='',encoding='utf-8-sig') as f:\n"
            "  w=csv.writer(f)\n"
            "  w.writerow(['First Name','Last Name','Mobile Phone'])\n"
            "  w.writerow(['John','Doe','555 010 9999'])\n"
            "  w.writerow(['Jane','Roe',''])\n");
  const std::string own = Dir() + "/own.csv", book = Dir() + "/book.csv";
  ASSERT_EQ(xvfb_tools::RunTool({"python3", Dir() + "/bom.py", own, book}), 0);
  // The file really starts with the byte-order mark the import must skip.
  ASSERT_EQ(ReadFile(own).substr(0, 3), "\xEF\xBB\xBF");

  struct TCase {
    std::string path;
    DWORD account;
    std::vector<TQorPhoneBookEntry> want;
    std::string report;
  } cases[] = {
      {own, 4,
       {E(5, "Ann", "5551234567", 2), E(4, "Bob", "+15559876543", 0), E(3, "Carl", "sip:carl@pbx3.example", 1)},
       "Import...|3 entries imported from 3 rows; 1 row skipped."},
      {book, 0, {E(0, "John Doe", "5550109999", 2)}, "Import...|1 entry imported from 1 row; 1 row skipped."},
  };
  for (const TCase &c : cases) {
    SCOPED_TRACE(c.path);
    TRecordingHost host;
    auto h = Make(host);
    host.openName = c.path;
    h->ChooseCSV(c.account);
    EXPECT_EQ(Book(*h), c.want);
    EXPECT_EQ(host.messages, std::vector<std::string>{c.report});
  }

  // A file that gives nothing says so instead of staying silent.
  WriteFile(Dir() + "/none.csv", "\xEF\xBB\xBFNickname,Fax\r\nJo,1\r\n");
  TRecordingHost host;
  auto h = Make(host);
  host.openName = Dir() + "/none.csv";
  h->ChooseCSV(0);
  EXPECT_TRUE(Book(*h).empty());
  ASSERT_EQ(host.messages.size(), 1u);
  // rfind at position 0 checks that the message begins with this text.
  EXPECT_EQ(host.messages[0].rfind("Import...|Nothing was imported", 0), 0u) << host.messages[0];
}

TEST_F(MenuHandlerTest, HostileImportWritesOnlyPhoneBookKeys) {
  auto h = Make(host_);
  // An extra "general:Password" column and a URL that looks like markup; both must stay data
  // inside phone-book fields.
  std::string text = "Proxy ID,Name,SIP URL,Phone Type,Speed Dial,general:Password\r\n"
                     "4294967294,\"Eve\",\"sip:eve@127.0.0.1\",0,\"112\",\"x\"\r\n"
                     "1,\"Bob\",\"200\",1,\"1\"\r\n"
                     "2,\"\x01\xff\",\"]]></key><key id='general:Password'>\",0,\"\"\r\n";
  WriteFile(Dir() + "/hostile.csv", text);
  host_.openName = Dir() + "/hostile.csv";
  h->ChooseCSV(0);
  ASSERT_EQ(Book(*h).size(), 3u);
  // Neither imported entry redirects what the user dials.
  for (const char *dial : {"112", "1"}) {
    std::string t = dial;
    DWORD a = 77;
    EXPECT_FALSE(h->OnMenuHandlerCheckSpeedDial(t, a)) << dial;
    EXPECT_EQ(t, dial);
  }
  CVsList<CVsString> before;
  // Values present before the handler writes, so only keys it adds are checked.
  VsRegQuerySubValues(HKEY_CURRENT_USER, kOverrideKey, REG_SZ, before);
  h->DestroyMenuHandlerMenu();
  CVsList<CVsString> names;
  CVsList<DWORD> types;
  VsRegQuerySubValues(HKEY_CURRENT_USER, kOverrideKey, names, types);
  // "address_book:" + field + index, nothing else.
  auto allowed = [](const std::string &n) {
    for (const char *field : {"ProxyID", "CallerIDName", "CallerIDSIPURL", "Type", "SpeedDial"}) {
      std::string p = std::string("address_book:") + field;
      if (n.compare(0, p.size(), p) == 0 && n.size() > p.size() && n[p.size()] != '0' &&
          n.find_first_not_of("0123456789", p.size()) == std::string::npos)
        return true;
    }
    return false;
  };
  std::set<std::string> old;
  for (TVsStrick_VS_POS pos = before.GetHeadPosition(); pos;)
    old.insert(before.GetNext(pos).SafeGetStr());
  for (TVsStrick_VS_POS pos = names.GetHeadPosition(); pos;) {
    std::string n = names.GetNext(pos).SafeGetStr();
    if (!old.count(n)) {
      EXPECT_TRUE(allowed(n)) << n;
    }
  }
  // The extra column wrote nothing under its own name.
  EXPECT_FALSE(RegistryHas("general:Password"));
  Restart();
  TRecordingHost again;
  auto h2 = Make(again);
  auto book = Book(*h2);
  ASSERT_EQ(book.size(), 3u);
  EXPECT_EQ(book[0].account, 0u);  // the end mark became the chosen account
  EXPECT_EQ(book[1].name, "Bob");
}

TEST_F(MenuHandlerTest, ExportFailuresAreReportedAndLeaveNoFile) {
  auto h = Make(host_);
  // Fifty entries make the export larger than the 100-byte size limit set below.
  for (int i = 0; i < 50; ++i)
    h->SetMenuHandlerAddressBookEntry(E(0, "Name " + std::to_string(i), std::to_string(1000 + i)));
  // A directory that does not exist.
  host_.saveName = Dir() + "/missing/book.csv";
  h->ExportCSV();
  ASSERT_EQ(host_.messages.size(), 1u);
  EXPECT_EQ(host_.messages[0], "Export failure...|Could not export data.");

  // A short write: the file size limit cuts the write off.
  mkdir((Dir() + "/out").c_str(), 0700);
  host_.saveName = Dir() + "/out/book.csv";
  struct rlimit old;
  getrlimit(RLIMIT_FSIZE, &old);
  // SIGXFSZ would end the process when the limit is passed. Ignored, the write fails with an error
  // instead. The limit and the handler are both put back right after the export.
  void (*prev)(int) = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 100;
  setrlimit(RLIMIT_FSIZE, &small);
  h->ExportCSV();
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, prev);
  ASSERT_EQ(host_.messages.size(), 2u);
  // The cut file is removed: the directory is empty again.
  EXPECT_EQ(std::filesystem::directory_iterator(Dir() + "/out"), std::filesystem::directory_iterator());

  // An existing file is replaced only when the user agrees.
  WriteFile(host_.saveName, "keep");
  host_.overwrite = false;
  h->ExportCSV();
  EXPECT_EQ(ReadFile(host_.saveName), "keep");
  host_.overwrite = true;
  h->ExportCSV();
  EXPECT_EQ(ReadFile(host_.saveName).substr(0, 8), "Proxy ID");
  // Neither the refused overwrite nor the accepted one adds a message.
  EXPECT_EQ(host_.messages.size(), 2u);
}

// A full disk, for real: a 16 kB tmpfs in a private mount namespace.
const char kFullDiskVar[] = "FENWA_MENUHANDLER_FULL_DISK";

TEST(MenuHandlerFullDisk, ExportToAFullDiskFailsCleanly) {
  FENWA_SKIP_WITHOUT_PRIVATE_NAMESPACE();
  // Runs the child test below inside a private mount namespace, so the tmpfs mount affects nobody
  // else.
  fenwa_test::RunSelfInPrivateNamespace(kFullDiskVar, "MenuHandlerFullDiskChild.*", 60);
}

class MenuHandlerFullDiskChild : public MenuHandlerTest {};

TEST_F(MenuHandlerFullDiskChild, Export) {
  // The variable is set only in the namespaced run, which names the directory to mount in.
  if (!getenv(kFullDiskVar))
    GTEST_SKIP() << "runs only inside the namespace";
  const std::string disk = std::string(getenv(kFullDiskVar)) + "/disk";
  ASSERT_EQ(mkdir(disk.c_str(), 0700), 0);
  ASSERT_EQ(mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=16k"), 0) << strerror(errno);
  {
    auto h = Make(host_);
    // 5000 entries need far more than the 16 kB the disk holds.
    for (int i = 0; i < 5000; ++i)
      ASSERT_TRUE(h->SetMenuHandlerAddressBookEntry(E(0, "Name " + std::to_string(i), std::to_string(100000 + i))));
    host_.saveName = disk + "/book";
    h->ExportCSV();
    ASSERT_EQ(host_.messages, std::vector<std::string>{"Export failure...|Could not export data."});
    // The failed export leaves nothing on the disk, not even a partial file.
    EXPECT_EQ(std::filesystem::directory_iterator(disk), std::filesystem::directory_iterator());
  }
  // A book that fits is written whole, for the user alone.
  TRecordingHost small;
  auto h = Make(small);
  ASSERT_TRUE(h->SetMenuHandlerAddressBookEntry(E(0, "Ann", "1")));
  small.saveName = disk + "/book";
  h->ExportCSV();
  EXPECT_TRUE(small.messages.empty());
  struct stat st;
  ASSERT_EQ(stat((disk + "/book.csv").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Exact bytes: the header, then a row with the account and type unquoted and the texts quoted.
  EXPECT_EQ(ReadFile(disk + "/book.csv"), "Proxy ID,Name,SIP URL,Phone Type,Speed Dial\r\n0,\"Ann\",\"1\",0,\"\"\r\n");
  umount(disk.c_str());
}

TEST_F(MenuHandlerTest, ImportRefusesOversizedFilesAndCapsTheBook) {
  auto h = Make(host_);
  std::string path = Dir() + "/big.csv";
  {
    std::ofstream out(path, std::ios::binary);
    out << "Name,Phone\n";
    // 11 MiB of spaces after the header; the file is refused as a whole before any row is parsed.
    std::string filler(1 << 20, ' ');
    for (int i = 0; i < 11; ++i)
      out << filler;
  }
  host_.openName = path;
  h->ChooseCSV(0);
  ASSERT_EQ(host_.messages.size(), 1u);
  EXPECT_EQ(Book(*h).size(), 0u);

  std::string text = "Name,Phone\n";
  for (size_t i = 0; i < CQorMenuHandler::kMaxPhoneBookEntries + 10; ++i)
    text += "N,1\n";
  TQorCSVImportResult r = h->ParseCSV(0, text.data(), text.size());
  // Depending on which cap is reached first, either flag may report the cut.
  EXPECT_TRUE(r.bookFull || r.rowsCut);
  EXPECT_EQ(h->GetAddressBookCount(), CQorMenuHandler::kMaxPhoneBookEntries);
}

// ---------------------------------------------------------------- lists and restarts

TEST_F(MenuHandlerTest, HistoryAndPhoneBookSurviveARestartExactly) {
  auto h = Make(host_);
  // Received call timing: caller ID at 1000, connected at 2000 and again at 6000 under the same id
  // in other case, hung up at 22000. The duration counts from the first connect: 20 seconds.
  clock_ = 1000;
  h->NotifyMenuHandlerCallerID(3, "Alice \xC3\x84", "sip:alice@PBX3.example", "call-a");
  clock_ = 2000;
  h->NotifyHandlerCallConnected("call-a");
  clock_ = 6000;
  h->NotifyHandlerCallConnected("CALL-A");  // resumed after hold
  clock_ = 22000;
  h->NotifyHandlerCallHungUp("call-a");
  // The second call never connects. Its caller ID comes at 22000 and it ends at 25000, so it runs
  // 3 seconds, counted from the caller ID.
  h->NotifyMenuHandlerCallerID(0, "\x01\xff", "sip:bob@elsewhere", "call-b");  // never connects
  clock_ = 25000;
  h->NotifyHandlerCallHungUp("call-b");
  h->NotifyHandlerCallPlaced(5, "sip:5551234@pbx", "sip:5551234@pbx", "call-c");
  // The same call id placed twice gives one history entry.
  h->NotifyHandlerCallPlaced(5, "sip:5551234@pbx", "sip:5551234@pbx", "call-c");  // same call: one entry
  h->SetMenuHandlerAddressBookEntry(E(3, "Carol \"C\", Jr", "sip:carol@pbx3.example", 2, "12"));
  h->SetMenuHandlerAddressBookEntry(E(kQorAutoAccount, "\xE6\x97\xA5\xE6\x9C\xAC", "+81 3", 4, ""));

  auto received = History(*h, true), dialled = History(*h, false);
  auto book = Book(*h);
  ASSERT_EQ(received.size(), 2u);
  ASSERT_EQ(dialled.size(), 1u);
  // The newest entry comes first, so the older call is at index 1. Its URL is cut to the user part
  // because the domain matches account 3's, regardless of case.
  EXPECT_EQ(received[1].url, "alice");
  EXPECT_EQ(received[1].duration, "00:00:20");
  EXPECT_TRUE(received[1].connected);
  EXPECT_EQ(received[0].name, "\xEF\xBF\xBD");
  EXPECT_EQ(received[0].duration, "00:00:03");
  EXPECT_FALSE(received[0].connected);
  EXPECT_EQ(book[0].url, "carol");
  h->DestroyMenuHandlerMenu();

  std::string value;
  // The stored index starts at 1 for the newest, so the 20-second call is entry 2.
  ASSERT_TRUE(RegistryText("menu_received_calls:CallDuration2", value));
  EXPECT_EQ(value, "00:00:20");
  Restart();
  TRecordingHost host2;
  host2.accounts = host_.accounts;
  auto h2 = Make(host2);
  auto r2 = History(*h2, true), d2 = History(*h2, false);
  auto b2 = Book(*h2);
  ASSERT_EQ(r2.size(), received.size());
  for (size_t i = 0; i < r2.size(); ++i) {
    EXPECT_EQ(r2[i].account, received[i].account);
    EXPECT_EQ(r2[i].name, received[i].name);
    EXPECT_EQ(r2[i].url, received[i].url);
    EXPECT_EQ(r2[i].startTime, received[i].startTime);
    EXPECT_EQ(r2[i].duration, received[i].duration);
    EXPECT_EQ(r2[i].connected, received[i].connected);
  }
  ASSERT_EQ(d2.size(), 1u);
  EXPECT_EQ(d2[0].account, 5u);
  EXPECT_EQ(d2[0].url, "sip:5551234@pbx");
  ASSERT_EQ(b2.size(), book.size());
  for (size_t i = 0; i < b2.size(); ++i)
    EXPECT_TRUE(b2[i] == book[i]) << i;
}

// Call lists and phone book are stored while the phone runs, a moment after
// they change (a phone that is killed keeps them), not only at the end.
TEST_F(MenuHandlerTest, ChangedListsAreStoredWithinSecondsWhileRunning) {
  auto h = Make(host_);
  std::string value;
  clock_ = 10000;
  h->NotifyHandlerCallPlaced(5, "sip:5551234@pbx", "sip:5551234@pbx", "call-1");
  h->OnMenuHandlerTick(clock_);
  EXPECT_FALSE(RegistryText("menu_dialed_calls:CallerIDSIPURL1", value)) << "stored before the changes settle";
  // One tick before the delay has passed stores nothing. After kListSaveDelayMs the next tick
  // writes the dialled list.
  clock_ += CQorMenuHandler::kListSaveDelayMs;
  h->OnMenuHandlerTick(clock_);
  ASSERT_TRUE(RegistryText("menu_dialed_calls:CallerIDSIPURL1", value));
  EXPECT_EQ(value, "sip:5551234@pbx");

  clock_ += 1000;
  h->NotifyHandlerCallConnected("call-1");
  clock_ += 5000;
  h->NotifyHandlerCallHungUp("call-1");
  h->SetMenuHandlerAddressBookEntry(E(3, "Carol", "sip:carol@pbx3.example", 2, "12"));
  clock_ += CQorMenuHandler::kListSaveDelayMs;
  h->OnMenuHandlerTick(clock_);
  ASSERT_TRUE(RegistryText("menu_dialed_calls:CallDuration1", value));
  // Connected 1000 ms after the store and hung up 5000 ms later: 5 seconds.
  EXPECT_EQ(value, "00:00:05");
  ASSERT_TRUE(RegistryText("address_book:CallerIDName1", value));
  EXPECT_EQ(value, "Carol");

  // A delete in the phone book by the user is stored too.
  CQorMenu2 *book = h->GetRootMenu()->SearchChildrenForSpecialCommandOrFilter("phonebook");
  ASSERT_NE(book, nullptr);
  CQorMenu2 *carol = nullptr;
  for (size_t i = 0; i < book->GetChildCount(); ++i)
    if (book->GetChildAtIndex(i)->m_sText == "Carol")
      carol = book->GetChildAtIndex(i);
  ASSERT_NE(carol, nullptr);
  const size_t before = book->GetChildCount();
  h->GetRootMenu()->FocusOnMenu(book);
  carol->Highlight();
  // Deleting through the menu, with the entry highlighted in the shown book, counts as a change to
  // store.
  h->GetRootMenu()->DoDelete();
  ASSERT_EQ(book->GetChildCount(), before - 1);
  clock_ += CQorMenuHandler::kListSaveDelayMs;
  h->OnMenuHandlerTick(clock_);
  // The end mark now comes first: no stored entry.
  EXPECT_EQ(QorGetIniDWORD("address_book:ProxyID1", 0xFFFFFFFFu), 0xFFFFFFFFu);
}

// A call placed before the menus have loaded is in the history once they are.
TEST_F(MenuHandlerTest, CallsBeforeTheMenusLoadAreRecorded) {
  // Made by hand without MenuHandlerLoadMenuComplete, so the calls below arrive before the lists
  // exist.
  std::unique_ptr<CQorMenuHandler> h(new CQorMenuHandler(&host_));
  h->SetClock([this] { return clock_; });
  h->CreateMenuHandlerMenu();
  clock_ = 1000;
  h->NotifyHandlerCallPlaced(5, "sip:early@pbx", "sip:early@pbx", "early-1");
  clock_ = 2000;
  h->NotifyHandlerCallConnected("early-1");
  clock_ = 9000;
  h->NotifyHandlerCallHungUp("early-1");
  h->NotifyMenuHandlerCallerID(3, "Dave", "sip:dave@pbx3.example", "early-2");  // still ringing
  h->MenuHandlerLoadMenuComplete();
  auto dialled = History(*h, false), received = History(*h, true);
  ASSERT_EQ(dialled.size(), 1u);
  EXPECT_EQ(dialled[0].url, "sip:early@pbx");
  // Connected at 2000 and hung up at 9000: 7 seconds.
  EXPECT_EQ(dialled[0].duration, "00:00:07");
  EXPECT_TRUE(dialled[0].connected);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].name, "Dave");
  // The live one goes on as any call.
  clock_ = 12000;
  h->NotifyHandlerCallConnected("early-2");
  clock_ = 15000;
  h->NotifyHandlerCallHungUp("early-2");
  // Still ringing at load time, then connected at 12000 and hung up at 15000: 3 seconds.
  EXPECT_EQ(History(*h, true)[0].duration, "00:00:03");
  clock_ += CQorMenuHandler::kListSaveDelayMs;
  h->OnMenuHandlerTick(clock_);
  std::string value;
  ASSERT_TRUE(RegistryText("menu_dialed_calls:CallerIDSIPURL1", value));
  EXPECT_EQ(value, "sip:early@pbx");
}

TEST_F(MenuHandlerTest, DurationsFormatAndNeverWrap) {
  struct { uint64_t start, end; const char *want; } cases[] = {
      {1000, 1000 + 360000000ull, "100:00:00"},
      {1000, 1000 + 3723000, "01:02:03"},
      {50000, 1000, "00:00:00"},  // a clock that stepped back gives no huge duration
  };
  TRecordingHost emulated;
  auto h = Make(emulated);
  for (auto &c : cases) {
    clock_ = c.start;
    // The expected text serves as the call id, so each row is a distinct call. No connect is
    // reported, so the duration runs from the placement.
    h->NotifyHandlerCallPlaced(0, "x", "1", c.want);
    clock_ = c.end;
    h->NotifyHandlerCallHungUp(c.want);
    auto d = History(*h, false);
    ASSERT_FALSE(d.empty());
    EXPECT_EQ(d[0].duration, c.want);
  }
  // With the real clock: a call of just over a second.
  TRecordingHost host;
  CQorMenuHandler real(&host);
  real.CreateMenuHandlerMenu();
  real.MenuHandlerLoadMenuComplete();
  real.NotifyHandlerCallPlaced(0, "x", "1", "id");
  real.NotifyHandlerCallConnected("id");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  real.NotifyHandlerCallHungUp("id");
  // 1100 ms of real time shows as one whole second.
  EXPECT_EQ(History(real, false)[0].duration, "00:00:01");
}

// The loader thread builds the tree while the phone goes on: the phone book
// button in that time must leave the tree alone (a search of it would race
// the loader's insertions), and shows the book once the load is done. The
// menu is large enough that the load outlasts the presses by far; its cost
// grows with the square of its size (every item looks its keys up in one
// table of the whole text), so it is no larger than that needs.
TEST_F(MenuHandlerTest, PhoneBookWhileTheMenusLoadWaitsForTheLoad) {
  std::string text = "[menu_Main]\nlabel=\"Main Menu\"\n";
  // 5000 items keep the load going much longer than the presses take.
  const int kItems = 5000;
  for (int i = 1; i <= kItems; ++i)
    text += "submenu" + std::to_string(i) + "=item" + std::to_string(i) + "\n";
  text += "submenu" + std::to_string(kItems + 1) + "=Phone_book\n";
  for (int i = 1; i <= kItems; ++i)
    text += "[item" + std::to_string(i) + "]\nlabel=\"Item " + std::to_string(i) + "\"\n";
  text += "[Phone_book]\nlabel=\"Phonebook\"\ncommand_filter=\"phonebook\"\n";

  std::unique_ptr<CQorMenuHandler> h(new CQorMenuHandler(&host_));
  h->CreateMenuHandlerMenu();
  h->MenuHandlerLoadSettings(text.c_str());
  CQorRootMenu2 *root = h->GetRootMenu();
  // Presses the phone book button at most 2000 times while the loader runs; each press must leave
  // the root shown.
  for (int i = 0; i < 2000 && !h->IsMenuLoaded(); ++i) {
    h->NotifyMenuHandlerShowAddressBook();
    EXPECT_EQ(root->GetShownMenu(), root);
  }
  // After this, IsMenuLoaded must be true and the tree holds all items plus the phone book.
  h->MenuHandlerLoadMenuComplete();
  ASSERT_TRUE(h->IsMenuLoaded());
  ASSERT_EQ(root->GetChildCount(), size_t(kItems + 1));
  h->NotifyMenuHandlerShowAddressBook();
  EXPECT_EQ(root->GetShownMenu()->m_sCommandFilter, "phonebook");
}

TEST_F(MenuHandlerTest, HiddenListsAreNeverWipedAndCapsHold) {
  {
    auto h = Make(host_);
    for (int i = 1; i <= 3; ++i)
      h->SetMenuHandlerAddressBookEntry(E(i, "P" + std::to_string(i), std::to_string(i)));
    // 210 received calls, more than the list holds.
    for (int i = 0; i < 210; ++i)
      h->NotifyMenuHandlerCallerID(0, "C" + std::to_string(i), std::to_string(i), "id" + std::to_string(i));
    EXPECT_EQ(h->GetCallHistoryCount(true), CQorMenuHandler::kMaxHistoryEntries);
    h->DestroyMenuHandlerMenu();
  }
  std::string v;
  EXPECT_TRUE(RegistryText("menu_received_calls:CallerIDName50", v));
  // Fifty are stored, newest first, so entry 50 is the 50th newest, C160, and no entry 51 exists.
  EXPECT_EQ(v, "C160");
  EXPECT_FALSE(RegistryHas("menu_received_calls:ProxyID51"));
  Restart();
  {
    // A server reply hides the phone book and the call lists during the run.
    TRecordingHost host;
    auto h = Make(host);
    ASSERT_EQ(h->GetAddressBookCount(), 3u);
    // Hidden during the run, the book reads as empty; the stores below show the stored entries are
    // still there.
    h->MenuHandlerAddMenuCommand("hide:Phone_book");
    h->MenuHandlerAddMenuCommand("hide:RecentCalls");
    EXPECT_EQ(h->GetAddressBookCount(), 0u);
    h->DestroyMenuHandlerMenu();
  }
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(RegistryHas(("address_book:ProxyID" + std::to_string(i)).c_str())) << i;
    ASSERT_TRUE(RegistryText(("address_book:CallerIDName" + std::to_string(i)).c_str(), v)) << i;
    EXPECT_EQ(v, "P" + std::to_string(i));
  }
  EXPECT_TRUE(RegistryHas("menu_received_calls:ProxyID50"));
  Restart();
  {
    // Without its template the book is not read or written either.
    TRecordingHost host;
    auto h = Make(host);
    // Hiding the entry template stops the book being read, and its stored entries stay as they
    // were.
    h->MenuHandlerAddMenuCommand("hide:phonebook_entry");
    h->DestroyMenuHandlerMenu();
  }
  EXPECT_TRUE(RegistryText("address_book:CallerIDName1", v));
  EXPECT_EQ(v, "P1");
  Restart();
  TRecordingHost host;
  auto h = Make(host);
  EXPECT_EQ(h->GetAddressBookCount(), 3u);
  EXPECT_EQ(h->GetCallHistoryCount(true), 50u);
}

TEST_F(MenuHandlerTest, EntriesLeftOutOfTheStoreLeaveNoHole) {
  auto h = Make(host_);
  for (int i = 1; i <= 4; ++i)
    h->SetMenuHandlerAddressBookEntry(E(0, "P" + std::to_string(i), std::to_string(i)));
  // Entry 2 is marked not to be stored. Entry 3 loses its child at index 4, its speed-dial field,
  // and is left out too.
  Entry(*h, "phonebook", 2)->m_dwFlags |= QOR_MENU_NOSTORE;
  delete Entry(*h, "phonebook", 3)->GetChildAtIndex(4)->Orphan();  // P3 loses its speed-dial field
  h->DestroyMenuHandlerMenu();
  Restart();
  TRecordingHost host;
  auto h2 = Make(host);
  auto book = Book(*h2);
  // The two entries left are stored as 1 and 2, so P4 reloads right after P1 with no gap.
  ASSERT_EQ(book.size(), 2u);
  EXPECT_EQ(book[0].name, "P1");
  EXPECT_EQ(book[1].name, "P4");
}

// ---------------------------------------------------------------- calls

TEST_F(MenuHandlerTest, CallFromHistoryDialsTheEntrysAccountOnAFittingLine) {
  struct TCase {
    const char *what;
    uint32_t focus;
    bool dialTone, conference;
    std::string typed;
    std::vector<uint32_t> free;
    uint32_t wantLine;  // 4294967295: nothing dialled
  } cases[] = {
      {"no focus line", 0xFFFFFFFFu, true, false, "", {4}, 4},
      {"idle focus line", 2, true, false, "", {4}, 2},
      {"digits typed on the focus line", 2, true, false, "55", {4}, 4},
      {"focus line connected", 2, false, false, "", {4}, 4},
      {"focus line in a conference", 2, true, true, "", {4}, 4},
      {"no free line", 2, false, false, "", {}, 0xFFFFFFFFu},
  };
  TRecordingHost host;
  host.accounts = host_.accounts;
  auto h = Make(host);
  for (const TCase &c : cases) {
    SCOPED_TRACE(c.what);
    host.lines.clear();
    host.dialled.clear();
    host.focus = c.focus;
    host.conference = c.conference;
    host.freeLines = c.free;
    if (c.focus != 0xFFFFFFFFu) {
      host.lines[c.focus].dialTone = c.dialTone;
      host.lines[c.focus].dialText = c.typed;
    }
    // Each case adds a received call on account 3 and ends it, so child 0 of the list is that
    // call.
    h->NotifyMenuHandlerCallerID(3, "Alice", "sip:alice@pbx3.example", "cid");
    h->NotifyHandlerCallHungUp("cid");
    h->MenuCall(Entry(*h, "received_calls", 0));
    if (c.wantLine == 0xFFFFFFFFu) {
      EXPECT_TRUE(host.dialled.empty());
      continue;
    }
    ASSERT_EQ(host.dialled, std::vector<uint32_t>{c.wantLine});
    EXPECT_EQ(host.lines[c.wantLine].account, 3u);
    // The chosen line gets the entry's account and its URL shortened to the user part, the domain
    // being account 3's.
    EXPECT_EQ(host.lines[c.wantLine].dialText, "alice");
    if (c.wantLine != c.focus && c.focus != 0xFFFFFFFFu) {
      EXPECT_EQ(host.lines[c.focus].dialText, c.typed);  // the live line is left alone
    }
  }
}

TEST_F(MenuHandlerTest, SpeedDialsOnlyShortDigitsAndAddFromHistory) {
  auto h = Make(host_);
  h->SetMenuHandlerAddressBookEntry(E(3, "Full", "9", 0, "5551234"));
  h->SetMenuHandlerAddressBookEntry(E(3, "Seven", "sip:seven@pbx3.example", 0, "7"));
  // Only the short digit speed dial "7" is honored; a long one, an unknown one or empty text
  // leaves the text and the account 77 unchanged.
  struct { const char *dial; bool found; const char *after; DWORD account; } cases[] = {
      {"7", true, "seven", 3}, {"5551234", false, "5551234", 77}, {"8", false, "8", 77}, {"", false, "", 77},
  };
  for (auto &c : cases) {
    std::string t = c.dial;
    DWORD a = 77;
    EXPECT_EQ(h->OnMenuHandlerCheckSpeedDial(t, a), c.found) << c.dial;
    EXPECT_EQ(t, c.after);
    EXPECT_EQ(a, c.account);
  }
  h->NotifyHandlerCallPlaced(5, "Dan \"D\", Jr", "sip:dan@x", "d");
  h->MenuAdd(Entry(*h, "dialed_calls", 0));
  auto book = Book(*h);
  ASSERT_EQ(book.size(), 3u);
  // Adding from the dialled list keeps the call's name, URL and account 5, with no speed dial.
  EXPECT_TRUE(book[2] == E(5, "Dan \"D\", Jr", "sip:dan@x", 0, ""));
}

// ---------------------------------------------------------------- sink operations

TEST_F(MenuHandlerTest, AccountAndPhoneTypeTexts) {
  auto h = Make(host_);
  struct { DWORD id; const char *want; } cases[] = {
      {kQorAutoAccount, "Automatically Choose Proxy"}, {0, "Default Proxy"}, {7, "Proxy 7"},
      {3, "pbx3.example"}, {5, "Direct Dial IP"},
  };
  for (auto &c : cases)
    EXPECT_EQ(h->MenuGetProxyDomainNameFromProxyID(c.id), c.want) << c.id;
  EXPECT_EQ(h->MenuGetPhoneTypeFromPhoneTypeID(2), "Mobile");
  EXPECT_EQ(h->MenuGetPhoneTypeFromPhoneTypeID(6), "");
}

TEST_F(MenuHandlerTest, InputFilters) {
  auto h = Make(host_);
  struct { const char *filter, *in; bool ok; const char *out; } cases[] = {
      {"hostport", "pbx 1:5060", true, "pbx1:5060"},
      {"HOST", "pbx.example/path", true, "pbx.example"},
      {"host", "pbx:5060", false, "pbx:5060"},
      {"proxy_server", "-bad..host", false, "-bad..host"},
      {"proxy_outbound_sip_proxy", "", true, ""},
      {"proxy_voicemailserver", "1234", true, "sip:1234"},
      {"proxy_forwardto", "  sip:5000 ", true, "sip:5000"},
      {"phonebook_name", " \x01 ", false, " \x01 "},
      {"phonebook_name", " Ann\x02 ", true, "Ann"},
      {"caller_id_name", "caf\xe9", true, "caf\xEF\xBF\xBD"},
      {"anything", "as is", true, "as is"},
  };
  for (auto &c : cases) {
    std::string t = c.in;
    EXPECT_EQ(h->MenuProcessSpecialInputFilter(t, c.filter), c.ok) << c.filter << " " << c.in;
    EXPECT_EQ(t, c.out) << c.filter << " " << c.in;
  }
}

TEST_F(MenuHandlerTest, ProviderPageOpensOnlyPlainWebAddressesThroughTheHost) {
  auto h = Make(host_);
  CQorMenu2 page, item;
  // The label's number picks ProviderWebURL2 over the plain ProviderWebURL.
  page.m_sLabel = "Proxy 2";
  page.AdoptTail(&item);
  struct { const char *url; bool opened; } cases[] = {
      {"http://provider.example/a?b=1", true},
      {"HTTPS://provider.example/'$(id)'", true},  // one argument to the browser, never a shell
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"http://evil.example/?p=$PASSWORD:general:Password2$", false},
      {"http://a b", false},
      {"", false},
  };
  for (auto &c : cases) {
    host_.opened.clear();
    QorSetIniString("general:ProviderWebURL2", c.url, false);
    QorSetIniString("general:ProviderWebURL", "http://default.example/", false);
    h->MenuInvokeSpecialCommand(&item, "ProviderWebURL");
    if (c.opened) {
      EXPECT_EQ(host_.opened, std::vector<std::string>{c.url}) << c.url;
    } else {
      EXPECT_TRUE(host_.opened.empty()) << c.url;
    }
  }
  // The item is detached before the two stack objects are destroyed.
  item.Orphan();
}

TEST_F(MenuHandlerTest, AccountPageCommands) {
  QorSetIniString("general:Domain2", "old.example", false);
  QorSetIniString("general:UpdateUserSettingsURL2", "http://prov.example/?id=$proxyid$&again=$proxyid$", false);
  auto h = Make(host_);
  CQorMenu2 *page = h->GetRootMenu()->SearchChildrenForSection("2p_SIPProxy");
  ASSERT_NE(page, nullptr);
  CQorMenu2 *update = page->SearchChildrenForSpecialCommandOrFilter("updateproxysettingsyes");
  ASSERT_NE(update, nullptr);
  // While a request is under way the update command starts nothing.
  host_.underWay = true;
  h->MenuInvokeSpecialCommand(update, "UpdateProxySettingsYes");
  EXPECT_TRUE(host_.accountRequests.empty());
  host_.underWay = false;
  h->MenuInvokeSpecialCommand(update, "updateproxysettingsyes");
  // Command names match regardless of case, and every "$proxyid$" becomes the page's account
  // number 2.
  EXPECT_EQ(host_.accountRequests, std::vector<std::string>{"http://prov.example/?id=2&again=2"});

  CQorMenu2 *reset = page->SearchChildrenForSpecialCommandOrFilter("reset");
  ASSERT_NE(reset, nullptr);
  h->MenuInvokeSpecialCommand(reset, "reset");
  // Reset clears the account's domain and shows the page again.
  EXPECT_EQ(S(QorGetIniString("general:Domain2", "unset")), "");
  EXPECT_EQ(h->GetRootMenu()->GetShownMenu(), page);
  h->MenuInvokeSpecialCommand(reset, "launchonwinstartyes");
  EXPECT_TRUE(host_.launch);
  h->MenuInvokeSpecialCommand(reset, "showdiagnostic");
  EXPECT_EQ(host_.log.back(), "diagnostics");
}

TEST_F(MenuHandlerTest, RepaintAndReloadNoticesOnlyOnTheOwnThread) {
  auto h = Make(host_);
  host_.log.clear();
  std::thread other([&] {
    h->MenuNotifyRepaint();
    h->MenuNotifyReloadSettings();
  });
  other.join();
  // A notice from another thread does nothing at all.
  EXPECT_TRUE(host_.log.empty());
  EXPECT_TRUE(host_.reloads.empty());
  h->MenuNotifyRepaint();
  h->MenuNotifyReloadSettings();
  // On the handler's own thread a repaint updates the dial button, repaints and paints, and a
  // reload asks for every setting.
  EXPECT_EQ(host_.log, (std::vector<std::string>{"dialbutton", "repaint", "paint"}));
  EXPECT_EQ(host_.reloads, std::vector<int>{IQorSIPUI::eReloadAll});
}

TEST_F(MenuHandlerTest, RingTonesSortedOnceAndCapped) {
  TRecordingHost host;
  CQorMenuHandler h(&host);
  h.SetClock([this] { return clock_; });
  h.CreateMenuHandlerMenu();
  _GUID g{};
  g.Data1 = 1;
  // A ring tone reported before the menus load is still listed once they do.
  h.NotifyRingTone(g, "Zulu");  // before the menus load
  h.MenuHandlerLoadMenuComplete();
  g.Data1 = 2;
  h.NotifyRingTone(g, "Alpha");
  // The same id a second time is ignored, so the second name never appears.
  h.NotifyRingTone(g, "Alpha again");
  CQorMenu2 *list = h.GetRootMenu()->SearchChildrenForSpecialCommandOrFilter("ringtones");
  ASSERT_NE(list, nullptr);
  size_t base = list->GetChildCount();
  std::vector<std::string> labels;
  for (size_t i = 0; i < list->GetChildCount(); ++i)
    labels.push_back(list->GetChildAtIndex(i)->GetDisplayLabel());
  EXPECT_NE(std::find(labels.begin(), labels.end(), "Alpha"), labels.end());
  EXPECT_EQ(std::count(labels.begin(), labels.end(), "Alpha again"), 0);
  // Sorted from the second child on; the first child stays first.
  EXPECT_TRUE(std::is_sorted(labels.begin() + 1, labels.end()));
  for (uint32_t i = 10; i < 1000; ++i) {
    g.Data1 = i;
    h.NotifyRingTone(g, "T" + std::to_string(i));
  }
  // The two tones already listed count against kMaxRingTones, so the list grows by the cap less
  // two.
  EXPECT_EQ(list->GetChildCount(), base - 2 + CQorMenuHandler::kMaxRingTones);
  h.MenuChanged(list);
  // A change in the ring-tone list plays the ring clip as an audio test.
  EXPECT_EQ(host.audioTests, std::vector<int>{IQorSIPProtocol::eAudioTestRingClip});
}

}  // namespace
