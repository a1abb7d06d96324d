// The audio tuning wizard's controller: devices, speaker and microphone
// volume with a sample and the user's own voice, background-noise
// calibration and the connection type, which rewrites the codec order.
//
// It never touches a sound device itself: tests, volumes and device choices
// go to the audio manager through its proxy and run on its thread.
#pragma once

#include "ui/dialogs/qordialoghost.h"

#include <functional>
#include <string>
#include <vector>

class CQorRunMinimizedDialog;

class CQorTuningWizard {
 public:
  static constexpr int kTemplate = 382;
  enum EPage { eWelcome = 0, eDevices, eSpeakerVolume, eMicVolume, eCalibration, eConnection, eDone };
  enum EStatus { eDeviceStatus = 0, eMicrophoneStatus, eCalibrationStatus };

  // One device list: the names shown and, per position, the device index
  // (-1 for the first entry, "(default)").
  struct TDeviceList {
    std::vector<std::string> names;
    std::vector<int> devices;
    int selected = 0;
  };
  // Builds a list from count devices; name(i, out) is false for a device
  // whose capabilities cannot be read, which is left out.
  static TDeviceList BuildDeviceList(int count, const std::function<bool(int, std::string &)> &name, int chosen);
  // The device index of a position of the list; -1 for "(default)" and for
  // positions the list does not have.
  static int DeviceAt(const TDeviceList &list, int position);
  // The LED level for a reported level: capped at 3000, divided by 30.
  static int LedLevel(uint32_t level) { return int((level > 3000 ? 3000 : level) / 30); }

  CQorTuningWizard(IQorDialogHost &host, CQorRunMinimizedDialog *runMinimized)
      : m_host(host), m_pRunMinimized(runMinimized) {}

  // Runs the wizard (also from the main window's button and menu).
  void RequestAudioTuningWizard();
  // The SIP engine's request: runs it, then tells the engine it is done.
  void NotifyRequestAudioTuningWizard();
  void HideAudioTuningWizard();

  // Answers of the audio manager (ignored while the wizard is closed).
  void ATWizNotifyLevels(uint32_t speaker, uint32_t microphone);
  void ATWizNotifyAudioState(IQorSIPProtocol::ESIPAudioState state);
  void ATWizNotifyCalibrateAudioComplete();
  void NotifyMicrophoneTestState(bool recording);

  // 20 broadband, 0 dial-up: applies the codec preferences of that kind and
  // stores settings:Bandwidth.
  void RequestBandwidthSetting(uint32_t bandwidth);

  bool IsActive() const { return m_bActive; }
  int GetTestState() const { return m_nTestState; }
  const TDeviceList &GetSpeakers() const { return m_speakers; }
  const TDeviceList &GetMicrophones() const { return m_microphones; }

  static LRESULT DlgProc(HWND dlg, UINT msg, WPARAM wParam, LPARAM lParam);
  bool OnAudioTuningWizardMessage(HWND dlg, UINT msg, WPARAM wParam, LPARAM lParam);

 private:
  void SetSpeakersAndMics();
  void OnATWizSetActive(int page);
  void OnATWizKillActive(int page);
  void OnATWizNext(int page);
  void OnATWizBack(int page);
  void OnStartCalibrate();
  void OnATWizSlider(int slider, int value);
  void ATWizSetStatus(EStatus status, const char *name, bool red);
  void ATWizEnableCancelButton(bool enable);
  void AudioTest(IQorSIPProtocol::EAudioTest test);
  void OpenSettingURL(const char *key);

  IQorDialogHost &m_host;
  CQorRunMinimizedDialog *m_pRunMinimized;
  HWND m_hDialog = nullptr;
  bool m_bActive = false;
  int m_nTestState = 0;
  bool m_bCalibrated = false;
  int m_nLedLevel = 0;
  // The volumes last handed to the audio manager (its normal level is 100).
  int m_nSpeakerVolume = 100;
  int m_nMicrophoneVolume = 100;
  TDeviceList m_speakers, m_microphones;
};
