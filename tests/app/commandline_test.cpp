// The command line and the text a second start hands over.
#include "app/qorcommandline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Case {
  std::vector<std::string> args;
  bool accepted;
  std::string mutexName, keyPath, number;
  bool headless, languageOnly;
};

}  // namespace

TEST(CommandLine, ArgumentsTable) {
  const std::string longPath = "SOFTWARE\\" + std::string(20000, 'A');
  const std::string longName(kQorMaxMutexNameLength + 1, 'm');
  const Case cases[] = {
      {{}, true, "", "", "", false, false},
      {{"-headless", "123"}, true, "", "", "123", true, false},
      {{"-HEADLESS", "-Language"}, true, "", "", "", true, true},
      // Whole-argument options only; anything else beginning with "-" is refused.
      {{"-headlessx"}, false, "", "", "", false, false},
      {{"-languages"}, false, "", "", "", false, false},
      {{"123", "--display=:0"}, false, "", "", "", false, false},
      {{"-M=Extra", "-R=software\\Other\\Fenwa"}, true, "Extra", "software\\Other\\Fenwa", "", false, false},
      {{"-m=", "-r=SOFTWARE\\A"}, true, "", "SOFTWARE\\A", "", false, false},
      // Only the first argument not beginning with "-" is the number.
      {{"+4930123", "555"}, true, "", "", "+4930123", false, false},
      {{"-123"}, false, "", "", "", false, false},
      {{"sip:alice@example.com"}, true, "", "", "sip:alice@example.com", false, false},
      {{"*517#"}, true, "", "", "*517#", false, false},
      // An empty path, the root itself, or anything outside SOFTWARE\ would
      // let a clean delete the whole settings tree.
      {{"-r="}, false, "", "", "", false, false},
      {{"-r=SOFTWARE"}, false, "", "", "", false, false},
      {{"-r=SOFTWARE\\"}, false, "", "", "", false, false},
      {{"-r=Other\\Fenwa"}, false, "", "", "", false, false},
      {{"-r=SOFTWARE\\\\Fenwa"}, false, "", "", "", false, false},
      {{"-r=SOFTWARE\\Fenwa\\"}, false, "", "", "", false, false},
      {{"-r=SOFTWARE\\Fen\nwa"}, false, "", "", "", false, false},
      {{"-r=" + longPath}, false, "", "", "", false, false},
      {{"-m=" + longName}, false, "", "", "", false, false},
      {{"123; rm -rf ~"}, false, "", "", "", false, false},
      {{"12'3"}, false, "", "", "", false, false},
      {{std::string(kQorMaxPhoneNumberLength + 1, '1')}, false, "", "", "", false, false},
  };
  for (const Case &c : cases) {
    std::vector<const char *> argv;
    for (const std::string &a : c.args)
      argv.push_back(a.c_str());
    TQorCommandLine line;
    std::string shown = c.args.empty() ? "(none)" : c.args[0].substr(0, 40);
    bool accepted = QorParseCommandLine(int(argv.size()), argv.data(), line);
    EXPECT_EQ(accepted, c.accepted) << shown;
    if (!accepted) {
      EXPECT_FALSE(line.error.empty()) << shown;
      continue;
    }
    EXPECT_EQ(line.mutexName, c.mutexName) << shown;
    EXPECT_EQ(line.keyPath, c.keyPath) << shown;
    EXPECT_EQ(line.number, c.number) << shown;
    EXPECT_EQ(line.headless, c.headless) << shown;
    EXPECT_EQ(line.languageOnly, c.languageOnly) << shown;
  }
}

TEST(CommandLine, KeyPathAtItsLimit) {
  std::string path = "SOFTWARE\\" + std::string(kQorMaxKeyPathLength - 9, 'k');
  EXPECT_TRUE(QorIsSettingsKeyPath(path.c_str()));
  path += "k";
  EXPECT_FALSE(QorIsSettingsKeyPath(path.c_str()));
  EXPECT_FALSE(QorIsSettingsKeyPath(nullptr));
  EXPECT_TRUE(QorIsSettingsKeyPath(QOR_DEFAULT_KEY_PATH));
}

TEST(HandOver, UnpackTable) {
  const UINT tag = 0xC123;
  const std::string tagName = QOR_INTER_INSTANCE_NAME;
  struct Row {
    std::string bytes;  // exactly cbData bytes
    UINT dwData;
    std::string number;
  } rows[] = {
      {QorPackPhoneNumber("123") + '\0', tag, "123"},
      {tagName + '\0', tag, ""},
      // Another tag, a shorter record, another prefix.
      {QorPackPhoneNumber("123") + '\0', tag + 1, ""},
      {tagName.substr(0, 10) + '\0', tag, ""},
      {"qor685DBC1B49BF4af4BC999C3A7CD25C9X123" + std::string(1, '\0'), tag, ""},
      // No NUL inside cbData: never read past it.
      {QorPackPhoneNumber("123"), tag, ""},
      // The number must be one.
      {QorPackPhoneNumber("123;evil") + '\0', tag, ""},
      {QorPackPhoneNumber("12\n3") + '\0', tag, ""},
      // Text after the NUL is not part of the number.
      {QorPackPhoneNumber("456") + '\0' + "789", tag, "456"},
  };
  for (const Row &r : rows) {
    // A buffer of exactly cbData bytes, so a read past it is caught.
    std::vector<char> buffer(r.bytes.begin(), r.bytes.end());
    COPYDATASTRUCT record{};
    record.dwData = r.dwData;
    record.cbData = DWORD(buffer.size());
    record.lpData = buffer.data();
    EXPECT_EQ(QorUnpackPhoneNumber(&record, tag), r.number) << "record of " << buffer.size() << " bytes";
  }
  EXPECT_EQ(QorUnpackPhoneNumber(nullptr, tag), "");
}

// A request for help is refused without an error of its own; an unknown
// option is named in the error. Either way the caller prints the usage.
TEST(CommandLine, HelpAndUnknownOptions) {
  const struct {
    std::vector<std::string> args;
    bool help;
    const char *error;
  } cases[] = {
      {{"--help"}, true, ""},
      {{"-headless", "-H"}, true, ""},
      {{"--HELP", "123"}, true, ""},
      {{"-x"}, false, "unknown option -x"},
      {{"-headless", "--headless"}, false, "unknown option --headless"},
  };
  for (const auto &c : cases) {
    std::vector<const char *> argv;
    for (const std::string &a : c.args)
      argv.push_back(a.c_str());
    TQorCommandLine line;
    EXPECT_FALSE(QorParseCommandLine(int(argv.size()), argv.data(), line)) << c.args[0];
    EXPECT_EQ(line.help, c.help) << c.args[0];
    EXPECT_EQ(line.error, c.error) << c.args[0];
  }
  std::string usage = QorUsageText();
  for (const char *option : {"-headless", "-language", "-r=", "-m="})
    EXPECT_NE(usage.find(option), std::string::npos) << option;
}
