// The built-in sounds, embedded at build time from media/audio/resources/.

#include "media/qoraudiomanager.h"

#include <cstddef>

extern const unsigned char g_qorSoundVolumeSample[];
extern const size_t g_qorSoundVolumeSample_size;
extern const unsigned char g_qorSoundEngaged[];
extern const size_t g_qorSoundEngaged_size;
extern const unsigned char g_qorSoundDisengaged[];
extern const size_t g_qorSoundDisengaged_size;

const unsigned char *QorAudioResource(uint32_t id, size_t *length) {
  switch (id) {
    case 391:
      *length = g_qorSoundVolumeSample_size;
      return g_qorSoundVolumeSample;
    case 393:
      *length = g_qorSoundEngaged_size;
      return g_qorSoundEngaged;
    case 394:
      *length = g_qorSoundDisengaged_size;
      return g_qorSoundDisengaged;
    default:
      *length = 0;
      return nullptr;
  }
}
