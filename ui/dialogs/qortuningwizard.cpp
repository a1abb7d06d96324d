// Audio tuning wizard controller.

#include "ui/dialogs/qortuningwizard.h"

#include "settings/qorsettings.h"
#include "portability/dialog.h"
#include "portability/gladedlg.h"
#include "portability/wave.h"
#include "portability/window.h"
#include "ui/dialogs/qorrunminimized.h"

#include <cstdlib>

namespace {

// The buttons are "Next" and "Finish"; Finish leaves the wizard with the
// problem unsolved, and the phone then starts without sound.
const char kProblemDevice[] =
    "There is a problem with the device you have selected, please select a different device, and click Next.\n"
    "Or click Finish to go on without sound.";
// Chosen when both sides have devices and the failure is neither a bad device nor a missing
// driver.
const char kProblemGeneral[] =
    "There is a problem with your speakers or microphone.\nPlease make sure your speakers and microphone are plugged "
    "in and turned on, and close any other programs that play or record sound.\nOr select another device and click "
    "Next, or click Finish to go on without sound.";
// Without a device for one side there is nothing to choose there, and the
// sound layer looks for devices only when the phone starts.
const char kProblemNoDevice[] =
    "There is a problem with your speakers or microphone: no sound device was found.\nPlease make sure your "
    "speakers and microphone are plugged in and turned on, then start the phone again.\nOr click Finish to go on "
    "without sound.";
const char kProblemNoSpeakers[] =
    "There is a problem with your speakers: no playback device was found.\nPlease make sure your speakers are "
    "plugged in and turned on, then start the phone again.\nOr click Finish to go on without sound.";
const char kProblemNoMicrophone[] =
    "There is a problem with your microphone: no recording device was found.\nPlease make sure your microphone is "
    "plugged in and turned on, then start the phone again.\nOr click Finish to go on without sound.";
// Microphone test statuses: recording is shown in red, playback not.
const char kRecording[] = "Your voice is being recorded ...";
const char kPlayingBack[] = "Your voice is being played back ...";

// Looks the text up under "audio_tuning_wizard_dialog:" plus the name; a missing key gives an
// empty status.
std::string StatusText(const char *name) {
  return QorGetIniString((std::string("audio_tuning_wizard_dialog:") + name).c_str(), "").SafeGetStr();
}

// An unset device key reads as 0xFFFFFFFF, which is -1 as int; only then is the temporary override
// parsed as a decimal number, and an empty override leaves -1, the default device.
int ChosenDevice(const char *key, const char *overrideKey) {
  int chosen = int(QorGetIniDWORD(key, 0xFFFFFFFFu));
  if (chosen == -1) {
    std::string o = QorGetIniString(overrideKey, "").SafeGetStr();
    if (!o.empty())
      chosen = int(strtol(o.c_str(), nullptr, 10));
  }
  return chosen;
}

}  // namespace

// Entry 0 is always "(default)" with device -1, and devices whose name can't be read are left out,
// so a list position can differ from the device number. Example: count 3, device 1 unreadable,
// chosen 2 gives names (default), dev0, dev2, devices -1, 0, 2 and selected 2. selected is set
// only when the chosen device is listed.
CQorTuningWizard::TDeviceList CQorTuningWizard::BuildDeviceList(int count,
                                                                const std::function<bool(int, std::string &)> &name,
                                                                int chosen) {
  TDeviceList list;
  list.names.push_back("(default)");
  list.devices.push_back(-1);
  for (int i = 0; i < count; ++i) {
    std::string n;
    if (!name(i, n))
      continue;
    if (i == chosen)
      list.selected = int(list.names.size());
    list.names.push_back(n);
    list.devices.push_back(i);
  }
  return list;
}

// Positions outside the table give -1, the default device, instead of reading past the end.
int CQorTuningWizard::DeviceAt(const TDeviceList &list, int position) {
  if (position < 0 || size_t(position) >= list.devices.size())
    return -1;
  return list.devices[size_t(position)];
}

// Skipped while shutting down, under another modal dialog or headless. RunDialog returns when the
// wizard closes; the reloads then apply the devices and bandwidth written during it, and clearing
// the settings request time lets the next settings request show at once.
void CQorTuningWizard::RequestAudioTuningWizard() {
  // Headless, the program shows no window of its own.
  if (m_host.IsShuttingDown() || m_host.IsModal() || m_host.IsHeadless())
    return;
  m_host.SetModal(true);
  m_host.RunDialog(kTemplate, nullptr, DlgProc, reinterpret_cast<LPARAM>(this));
  m_host.ReloadSettingsByType(IQorSIPUI::eReloadAll);
  m_host.ReloadSettingsByType(IQorSIPUI::eReloadMenuIni);
  m_host.SetModal(false);
  if (m_pRunMinimized)
    m_pRunMinimized->ClearSettingsRequestTime();
  m_host.SetLastDialogCloseTime(0);
}

// The SIP engine is told the wizard is done even when it was skipped.
void CQorTuningWizard::NotifyRequestAudioTuningWizard() {
  RequestAudioTuningWizard();
  if (IQorSIPProtocol *sip = m_host.GetSIPPeer())
    sip->NotifyDoneAudioTuningWizard();
}

void CQorTuningWizard::HideAudioTuningWizard() {
  if (m_hDialog)
    EndDialog(m_hDialog, 0);
}

void CQorTuningWizard::AudioTest(IQorSIPProtocol::EAudioTest test) {
  if (IQorAudioManager *audio = m_host.GetAudioPeer())
    audio->RequestAudioTest(test);
}

// Fills both lists from the wave devices and hands the names to the dialog with each list's
// selected position; the name pointers come from the list strings and are valid during the calls.
void CQorTuningWizard::SetSpeakersAndMics() {
  m_speakers = BuildDeviceList(
      int(waveOutGetNumDevs()),
      [](int i, std::string &out) {
        WAVEOUTCAPS caps{};
        if (waveOutGetDevCaps(UINT_PTR(i), &caps, sizeof caps) != 0)
          return false;
        // Forces the device name to end inside the array, so a name that fills it is still read as
        // a terminated string.
        caps.szPname[sizeof caps.szPname - 1] = 0;
        out = caps.szPname;
        return true;
      },
      ChosenDevice("settings:SpeakerAudioDeviceID", "settings:SpeakerTemporyAudioDeviceIDOverride"));
  m_microphones = BuildDeviceList(
      int(waveInGetNumDevs()),
      [](int i, std::string &out) {
        WAVEINCAPS caps{};
        if (waveInGetDevCaps(UINT_PTR(i), &caps, sizeof caps) != 0)
          return false;
        caps.szPname[sizeof caps.szPname - 1] = 0;
        out = caps.szPname;
        return true;
      },
      ChosenDevice("settings:MicrophoneAudioDeviceID", "settings:MicrophoneTemporyAudioDeviceIDOverride"));
  for (TDeviceList *list : {&m_speakers, &m_microphones}) {
    std::vector<const char *> names;
    for (const std::string &n : list->names)
      names.push_back(n.c_str());
    if (list == &m_speakers)
      setSpeakerDevices(names.data(), int(names.size()), list->selected);
    else
      setMicrophoneDevices(names.data(), int(names.size()), list->selected);
  }
}

void CQorTuningWizard::ATWizSetStatus(EStatus status, const char *text, bool red) {
  if (status == eDeviceStatus)
    setDeviceStatus(text);
  else if (status == eMicrophoneStatus)
    setMicrophoneStatus(text, red ? 1 : 0);
  else
    setCalibrationStatus(text, red ? 1 : 0);
}

void CQorTuningWizard::ATWizEnableCancelButton(bool enable) { enableCancelButton(enable ? 1 : 0); }

void CQorTuningWizard::OpenSettingURL(const char *key) {
  std::string url = QorGetIniString(key, "").SafeGetStr();
  if (QorDialogURLAcceptable(url.c_str()))
    m_host.ShellExecuteThis(url.c_str());
}

// 20 applies the broadband map and 0 the dial-up map; any other value is only stored.
void CQorTuningWizard::RequestBandwidthSetting(uint32_t bandwidth) {
  if (bandwidth == 20)
    QorApplyIniSettingsBasedOnMapPrefix("apply_broadband_settings_", m_host.GetMenuCommandTarget());
  else if (bandwidth == 0)
    QorApplyIniSettingsBasedOnMapPrefix("apply_dialup_settings_", m_host.GetMenuCommandTarget());
  QorSetIniDWORD("settings:Bandwidth", bandwidth, false);
}

void CQorTuningWizard::OnATWizSetActive(int page) {
  // Finish belongs to the last page only.
  if (page != eDone)
    enableFinishButton(0);
  switch (page) {
    case eWelcome:
      enableNextBackButtons(2);
      break;
    case eDevices:
      enableNextBackButtons(3);
      setDeviceStatus("");
      break;
    case eSpeakerVolume:
      enableNextBackButtons(3);
      // Each volume page starts its own audio test on entry; OnATWizKillActive and OnATWizBack
      // stop or change it when the page is left.
      AudioTest(IQorSIPProtocol::eAudioTestVolumeSample);
      setSpeakerVolume(m_nSpeakerVolume);
      break;
    case eMicVolume:
      enableNextBackButtons(3);
      AudioTest(IQorSIPProtocol::eAudioTestMicrophone);
      setMicrophoneVolume(m_nMicrophoneVolume);
      break;
    // Before calibration has completed the buttons are set to 1, which
    // ATWizNotifyCalibrateAudioComplete later lifts to 3; after it they are left as they are.
    case eCalibration:
      if (!m_bCalibrated)
        enableNextBackButtons(1);
      ATWizSetStatus(eCalibrationStatus, StatusText("p6_status_waiting_to_begin").c_str(), false);
      break;
    case eConnection:
      enableNextBackButtons(3);
      break;
    case eDone:
      enableNextBackButtons(1);
      enableFinishButton(1);
      break;
    default:
      break;
  }
}

// Leaving the microphone page runs the device again and resets the test state, so
// ATWizNotifyLevels falls back to level 0.
void CQorTuningWizard::OnATWizKillActive(int page) {
  if (page == eDevices) {
    setDeviceStatus(StatusText("p2_status_checking").c_str());
  } else if (page == eSpeakerVolume) {
    AudioTest(IQorSIPProtocol::eAudioTestStop);
  } else if (page == eMicVolume) {
    AudioTest(IQorSIPProtocol::eAudioTestRunDeviceAgain);
    m_nTestState = 0;
  }
}

void CQorTuningWizard::OnATWizNext(int page) {
  if (page == eDevices) {
    // The list position names the device through the list's own table: a
    // device left out of the list must not shift the ones after it.
    int speaker = DeviceAt(m_speakers, getDeviceSelection(IDC_AW_SPEAKERS) + 1);
    int microphone = DeviceAt(m_microphones, getDeviceSelection(IDC_AW_MICROPHONES) + 1);
    QorSetIniDWORD("settings:SpeakerAudioDeviceID", DWORD(speaker), false);
    QorSetIniDWORD("settings:MicrophoneAudioDeviceID", DWORD(microphone), false);
    // State 1 waits for the device test result in ATWizNotifyAudioState, which moves to the next
    // page; until then navigation, Finish and Cancel are off, and the return skips
    // gotoNotebookPage.
    m_nTestState = 1;
    if (IQorAudioManager *audio = m_host.GetAudioPeer()) {
      audio->NotifyReloadSettings();
      audio->RequestAudioTest(IQorSIPProtocol::eAudioTestRunDevice);
    }
    setDeviceStatus(StatusText("p2_status_checking").c_str());
    enableNextBackButtons(0);
    enableFinishButton(0);
    ATWizEnableCancelButton(false);
    return;
  }
  // Cable selected means broadband (20), otherwise dial-up (0); the matching URL from the settings
  // is opened only if QorDialogURLAcceptable passes it.
  if (page == eConnection) {
    bool cable = getCableButton() != 0;
    RequestBandwidthSetting(cable ? 20 : 0);
    OpenSettingURL(cable ? "audio_tuning_wizard:ATWizBroadbandURL" : "audio_tuning_wizard:ATWizDialupURL");
  }
  gotoNotebookPage(0);
}

void CQorTuningWizard::OnATWizBack(int page) {
  if (page == eSpeakerVolume)
    AudioTest(IQorSIPProtocol::eAudioTestStop);
  gotoNotebookPage(-1);
}

// Navigation and Cancel stay off until ATWizNotifyCalibrateAudioComplete turns them back on; the
// red status asks for silence while the silence calibration runs.
void CQorTuningWizard::OnStartCalibrate() {
  enableNextBackButtons(0);
  ATWizEnableCancelButton(false);
  ATWizSetStatus(eCalibrationStatus, StatusText("p6_status_do_not_talk").c_str(), true);
  AudioTest(IQorSIPProtocol::eAudioTestCalibrateSilence);
}

// Slider 1 is the speaker volume and 2 the microphone; values outside 0..100 are ignored, and the
// stored value is what the volume page shows when entered again.
void CQorTuningWizard::OnATWizSlider(int slider, int value) {
  if (value < 0 || value > 100)
    return;
  IQorAudioManager *audio = m_host.GetAudioPeer();
  if (slider == 1) {
    m_nSpeakerVolume = value;
    if (audio)
      audio->RequestSpeakerVolumeLevel(uint32_t(value));
  } else if (slider == 2) {
    m_nMicrophoneVolume = value;
    if (audio)
      audio->RequestMicrophoneVolumeLevel(uint32_t(value));
  }
}

// m_nTestState 1 means the device check is running, 2 that a problem is shown. From 1, no problem
// advances the page; anything else stops the test, shows a message and allows Finish. From 2, a
// later no-problem puts Next/Back back and shows the corrected status. Notifications after
// WM_DESTROY are ignored through m_bActive.
void CQorTuningWizard::ATWizNotifyAudioState(IQorSIPProtocol::ESIPAudioState state) {
  if (!m_bActive)
    return;
  if (m_nTestState == 1 && state == IQorSIPProtocol::eAudioNoProblem) {
    m_nTestState = 0;
    gotoNotebookPage(0);
    ATWizEnableCancelButton(true);
  } else if (m_nTestState == 1) {
    AudioTest(IQorSIPProtocol::eAudioTestStop);
    m_nTestState = 2;
    bool device = state == IQorSIPProtocol::eAudioBadDevice || state == IQorSIPProtocol::eAudioNoDriver;
    // A list that holds only "(default)" has no device to switch to.
    const bool noSpeakers = m_speakers.devices.size() < 2, noMicrophone = m_microphones.devices.size() < 2;
    setDeviceStatus(noSpeakers && noMicrophone ? kProblemNoDevice
                    : noSpeakers               ? kProblemNoSpeakers
                    : noMicrophone             ? kProblemNoMicrophone
                    : device                   ? kProblemDevice
                                               : kProblemGeneral);
    ATWizEnableCancelButton(true);
    // Without a working device the user may still leave for the next step
    // of the first run (the account page).
    enableFinishButton(1);
  } else if (m_nTestState == 2 && state == IQorSIPProtocol::eAudioNoProblem) {
    m_nTestState = 0;
    enableNextBackButtons(3);
    enableFinishButton(0);
    setDeviceStatus(StatusText("p3_status_corrected").c_str());
    AudioTest(IQorSIPProtocol::eAudioTestStop);
  }
}

void CQorTuningWizard::NotifyMicrophoneTestState(bool recording) {
  if (!m_bActive)
    return;
  // States 3 and 4 pick the level ATWizNotifyLevels shows: 3 (recording) the microphone, 4
  // (playback) the speaker.
  m_nTestState = recording ? 3 : 4;
  ATWizSetStatus(eMicrophoneStatus, recording ? kRecording : kPlayingBack, recording);
}

void CQorTuningWizard::ATWizNotifyLevels(uint32_t speaker, uint32_t microphone) {
  if (!m_bActive)
    return;
  // Outside the microphone test the level is 0, and LedLevel's result reaches the dialog only on
  // the microphone page.
  uint32_t level = m_nTestState == 3 ? microphone : m_nTestState == 4 ? speaker : 0;
  m_nLedLevel = LedLevel(level);
  if (AWgetCurrentPage() == eMicVolume)
    setMicrophoneLevel(m_nLedLevel);
}

void CQorTuningWizard::ATWizNotifyCalibrateAudioComplete() {
  if (!m_bActive)
    return;
  ATWizSetStatus(eCalibrationStatus, StatusText("p6_status_complete").c_str(), false);
  m_bCalibrated = true;
  enableNextBackButtons(3);
  ATWizEnableCancelButton(true);
}

// Stores this object from WM_INITDIALOG's lParam in the window's user data; messages before it
// find no object and return 0.
LRESULT CQorTuningWizard::DlgProc(HWND dlg, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_INITDIALOG)
    SetWindowLong(dlg, GWL_USERDATA, lParam);
  auto *self = reinterpret_cast<CQorTuningWizard *>(GetWindowLong(dlg, GWL_USERDATA));
  return self && self->OnAudioTuningWizardMessage(dlg, msg, wParam, lParam) ? 1 : 0;
}

bool CQorTuningWizard::OnAudioTuningWizardMessage(HWND dlg, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    // Every opening starts with a fresh test state and level, the cable button from the stored
    // bandwidth (20 means broadband) and rebuilt device lists; m_bCalibrated is not reset here.
    case WM_INITDIALOG:
      m_hDialog = dlg;
      m_bActive = true;
      m_nTestState = 0;
      m_nLedLevel = 0;
      setMicrophoneLevel(0);
      setCableButton(QorGetIniDWORD("settings:Bandwidth", 0) == 20 ? 1 : 0);
      SetSpeakersAndMics();
      enableNextBackButtons(2);
      enableFinishButton(0);
      return true;
    case WM_DESTROY:
      m_bActive = false;
      m_hDialog = nullptr;
      return true;
    case WM_NOTIFY: {
      // In these messages wParam carries the page notification code and lParam the page number.
      int page = int(lParam);
      switch (int(intptr_t(wParam))) {
        case PSN_SETACTIVE: OnATWizSetActive(page); break;
        case PSN_KILLACTIVE: OnATWizKillActive(page); break;
        case PSN_WIZNEXT: OnATWizNext(page); break;
        case PSN_WIZBACK: OnATWizBack(page); break;
        case PSN_WIZFINISH: AudioTest(IQorSIPProtocol::eAudioTestStop); break;
        default: return false;
      }
      return true;
    }
    case WM_COMMAND:
      switch (LOWORD(wParam)) {
        case IDC_AW_SPEAKERS:
        case IDC_AW_MICROPHONES:
          if (AWgetCurrentPage() == eDevices)
            enableNextBackButtons(3);
          return true;
        case IDC_AW_START_CALIBRATION:
          OnStartCalibrate();
          return true;
        case IDC_AW_CABLE:
          // A nonzero lParam marks the cable button as set, stored as bandwidth 20, otherwise 0.
          RequestBandwidthSetting(lParam ? 20 : 0);
          return true;
        default:
          return false;
      }
    case WM_HSCROLL:
      // wParam names the slider and lParam carries its value, range-checked in OnATWizSlider.
      OnATWizSlider(int(wParam), int(lParam));
      return true;
    default:
      return false;
  }
}
