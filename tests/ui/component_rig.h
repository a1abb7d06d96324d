// The phone window component without its program: the calls its recording
// peers were given, in order, and a fixture that owns a component of the
// test's own kind with a recording SIP engine and web services.
#pragma once

#include <string>
#include <vector>

#include "interfaces/interfacecalls.h"
#include "settings/settings_fixture.h"
#include "ui/qorsipui.h"

namespace ui_test {

struct RecordedCalls : fenwa_test::CallSink {
  std::vector<std::string> calls;
  void Record(std::string call) override { calls.push_back(std::move(call)); }
  // How many calls start with `prefix`.
  size_t Count(const std::string &prefix) const {
    size_t n = 0;
    for (const std::string &c : calls)
      n += c.rfind(prefix, 0) == 0;
    return n;
  }
  // The calls that start with `prefix`.
  std::vector<std::string> Starting(const std::string &prefix) const {
    std::vector<std::string> out;
    for (const std::string &c : calls)
      if (c.rfind(prefix, 0) == 0)
        out.push_back(c);
    return out;
  }
  bool Has(const std::string &call) const {
    for (const std::string &c : calls)
      if (c == call)
        return true;
    return false;
  }
  std::string All() const {
    std::string s;
    for (const std::string &c : calls)
      s += c + "\n";
    return s;
  }
};

// The component with its peers and its settings in a test's hands; tests
// derive their own kinds from it.
class PeeredUI : public CQorSIPUI {
 public:
  void SetPeers(IQorSIPProtocol *sip, IQorHTTPCalls *http, IQorAudioManager *audio = nullptr) {
    m_pSIPProtocolPeer = sip;
    m_pHTTPCallsPeer = http;
    m_pAudioManagerPeer = audio;
  }
  void Load() {
    LoadStaticSettings();
    LoadSettings();
  }
};

// UI is the test's subclass of PeeredUI.
template <class UI>
class PeeredComponentTest : public SettingsTest {
 protected:
  void SetUp() override {
    SettingsTest::SetUp();
    ui_ = new UI();
    ui_->SetPeers(&sip_, &http_);
  }
  void TearDown() override {
    Drop();
    SettingsTest::TearDown();
  }
  void Drop() {
    ui_->SetPeers(nullptr, nullptr);
    delete ui_;
    ui_ = nullptr;
  }

  RecordedCalls calls_;
  fenwa_test::CRecorderIQorSIPProtocol sip_{&calls_};
  fenwa_test::CRecorderIQorHTTPCalls http_{&calls_};
  UI *ui_ = nullptr;
};

}  // namespace ui_test
