// The three dialogs built from their Glade descriptions (resources 40000,
// 40001 and 40002): the audio tuning wizard, account provisioning and login.
//
// Their GTK signal handlers run on the GTK thread and only post window
// messages to the dialog window, whose loop (DialogBoxParam) runs on the
// thread that opened it. The wizard's functions take the GDK lock themselves
// and act on the wizard being shown; without one they do nothing.
#pragma once

#include "portability/window.h"

#define GLADE_AUDIO_WIZARD 40000
#define GLADE_PROVISIONING 40001
#define GLADE_LOGIN 40002

// Wizard notifications (the wParam of WM_NOTIFY).
#define PSN_SETACTIVE (-200)
#define PSN_KILLACTIVE (-201)
#define PSN_WIZBACK (-206)
#define PSN_WIZNEXT (-207)
#define PSN_WIZFINISH (-208)

// Control ids the wizard's handlers post (WM_COMMAND) and getDeviceSelection reads.
#define IDC_AW_SPEAKERS 1082
#define IDC_AW_MICROPHONES 1083
#define IDC_AW_SPEAKER_MIXERS 1084
#define IDC_AW_MICROPHONE_MIXERS 1085
#define IDC_AW_START_CALIBRATION 1080
#define IDC_AW_CABLE 389
// Login: help, forgot password, new account; a key in an entry.
#define IDC_LOGIN_HELP 1093
#define IDC_LOGIN_FORGOT 1036
#define IDC_LOGIN_CREATE 1092
#define LOGIN_KEY_NOTIFY 0x03000000u
#define IDC_PROV_USE_EXISTING 1010

// Hands the compiled-in descriptions to the resource table (done before the
// first build; calling it again changes nothing).
void GladeRegisterResources();

// Builders: the GTK dialog, or null (the reason is printed). Show functions:
// a non-zero flag shows the dialog, zero hides and destroys it with its items.
GtkWidget *setupAudioWiz(HWND dialog);
GtkWidget *setupProvisioningDlg(HWND dialog);
GtkWidget *setupLoginDlg(HWND dialog, int mode);
void showAudioWiz(GtkWidget *dialog, int show);
void showProvisioningDlg(GtkWidget *dialog, int show);
void showLoginDlg(GtkWidget *dialog, int show);

// The tuning wizard's procedure drives its widgets with these. Programmatic
// changes post nothing; only the user's changes notify the procedure.
void gotoNotebookPage(int page);
int AWgetCurrentPage();
void setSpeakerDevices(const char *const *names, int count, int selected);
void setMicrophoneDevices(const char *const *names, int count, int selected);
void setSpeakerMixerDevices(const char *const *names, int count, int selected);
void setMicrophoneMixerDevices(const char *const *names, int count, int selected);
// The selected item's index minus 1 (the first item gives -1); -1 for an
// unknown id.
int getDeviceSelection(int controlId);
void setSpeakerVolume(int value);
void setMicrophoneVolume(int value);
void setMicrophoneLevel(int level);
void setDeviceStatus(const char *text);
void setCalibrationStatus(const char *text, int alert);
void setMicrophoneStatus(const char *text, int alert);
void setCableButton(int active);
int getCableButton();
void enableCancelButton(int enable);
void enableFinishButton(int enable);
void enableNextBackButtons(int bits);
// A widget of the wizard being shown, by its name in the description; null
// without a wizard.
GtkWidget *AWGetWidget(const char *name);

// The level meter's picture rules: lights for a width, the zone of a light
// (0 green, 1 yellow, 2 red) and how many are lit at a level.
int MeterLights(int width);
int MeterZone(int lights, int light);
int MeterLit(int lights, int level);
