// The built-in sounds, embedded at build time from media/audio/resources/.

#include "media/audio/qoraudiomanager.h"
#include "portability/resource.h"

#include <cstddef>
#include <mutex>

// The sound data and sizes are defined elsewhere; each size is narrowed to DWORD when registered.
extern const unsigned char g_qorSoundVolumeSample[];
extern const size_t g_qorSoundVolumeSample_size;
extern const unsigned char g_qorSoundEngaged[];
extern const size_t g_qorSoundEngaged_size;
extern const unsigned char g_qorSoundDisengaged[];
extern const size_t g_qorSoundDisengaged_size;

void QorRegisterAudioResources() {
  static std::once_flag once;
  // call_once runs the lambda once even under concurrent calls; if it throws, the flag stays unset
  // and a later call registers again.
  std::call_once(once, [] {
    SetRawResource(391, g_qorSoundVolumeSample, DWORD(g_qorSoundVolumeSample_size));
    SetRawResource(393, g_qorSoundEngaged, DWORD(g_qorSoundEngaged_size));
    SetRawResource(394, g_qorSoundDisengaged, DWORD(g_qorSoundDisengaged_size));
  });
}
