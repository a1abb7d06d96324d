// Loss concealment: replays recent good audio from the point that best
// matches the newest good sample, smoothing both joints.
#include "media/codecmodule/dspcore.h"
#include "media/codecmodule/hvdi.h"
#include "media/codecmodule/repairwave.h"

#include <cstdlib>

namespace {

// At most 10 s of history at 192 kHz; keeps the ring size sane.
const int64_t kMaxRing = 192000 * 10;

} // namespace

VsConcealCore::~VsConcealCore() { Cleanup(); }

// The ring holds rate * milliseconds / 1000 samples, computed in 64 bits (8000 Hz and 60 ms give
// 480). Any old ring is freed first, so a failed Init leaves the object empty.
bool VsConcealCore::Init(int32_t rate, int32_t milliseconds) {
  Cleanup();
  int64_t n = static_cast<int64_t>(rate) * milliseconds / 1000;
  if (rate <= 0 || n <= 0 || n > kMaxRing)
    return false;
  m_ring = static_cast<int16_t *>(std::calloc(static_cast<size_t>(n), sizeof(int16_t)));
  if (!m_ring)
    return false;
  m_length = static_cast<uint32_t>(n);
  m_rate = rate;
  m_start = m_fill = 0;
  m_last = 0;
  m_concealed = false;
  return true;
}

void VsConcealCore::Cleanup() {
  std::free(m_ring);
  m_ring = nullptr;
  m_length = 0;
  m_start = m_fill = 0;
}

void VsConcealCore::Process(int16_t *block, uint32_t count) {
  if (!block || count == 0 || !m_ring)
    return;
  // Only the newest m_length samples of a long block fit: with length 480 and count 600, storing
  // starts at block + 120.
  const uint32_t n = count > m_length ? m_length : count;
  const int16_t *src = block + (count - n);
  uint32_t write = (m_start + m_fill) % m_length;
  // The sample just before the write position, read before it can be overwritten, is the history's
  // newest so far.
  int16_t previous = m_ring[(write + m_length - 1) % m_length];
  for (uint32_t i = 0; i < n; ++i)
    m_ring[(write + i) % m_length] = src[i];

  if (m_concealed) {
    // The stored copy is blended from the history's newest sample; it may
    // run across the ring's end.
    int16_t *ring = m_ring;
    const uint32_t len = m_length;
    vsdsp::RepairWave(previous, static_cast<int>(n), m_rate,
                      [=](int i) -> int16_t & { return ring[(write + i) % len]; });
  }

  m_fill += n;
  // On overflow the oldest samples are dropped: fill 400 plus 200 with length 480 moves the start
  // by 120 and caps the fill at 480.
  if (m_fill > m_length) {
    m_start = (m_start + (m_fill - m_length)) % m_length;
    m_fill = m_length;
  }
  // The ring copy was smoothed from the history; the block the caller plays is smoothed from the
  // last concealed sample actually output.
  if (m_concealed)
    VsRepairWave(m_last, block, static_cast<int>(count > INT32_MAX ? INT32_MAX : count), m_rate);
  m_concealed = false;
  m_last = block[count - 1];
}

void VsConcealCore::Conceal(int16_t *out, uint32_t count) {
  if (!out || count == 0)
    return;
  if (m_fill == 0 || !m_ring) {
    for (uint32_t i = 0; i < count; ++i)
      out[i] = 0;
  } else {
    uint32_t r = count, pos = 0;
    // Whole copies of the history, oldest first, fill out while they fit: fill 480 and count 1000
    // give two copies and leave r = 40.
    while (r >= m_fill) {
      for (uint32_t i = 0; i < m_fill; ++i)
        out[pos + i] = m_ring[(m_start + i) % m_length];
      pos += m_fill;
      r -= m_fill;
    }
    if (r > 0) {
      const uint32_t newest = (m_start + m_fill - 1) % m_length;
      const int32_t g = m_ring[newest];
      // Starts r samples back from the newest, then searches further back for the sample nearest
      // in value to the newest, stopping at a difference of 9 or less. The tail copied from there
      // carries on smoothly from the newest sample. With fill 480, r 40 and count 1000, k becomes
      // 219 steps.
      uint32_t h = (newest + m_length - r % m_length) % m_length;
      uint32_t best = h;
      int32_t m = std::abs(g - m_ring[h]);
      uint32_t k = m_fill - r - 1;
      if (k > count)
        k = count;
      if (k > 0)
        --k;
      k /= 2;
      uint32_t i = h;
      for (uint32_t step = 0; step < k; ++step) {
        i = (i + m_length - 1) % m_length;
        int32_t v = std::abs(g - m_ring[i]);
        if (v < m) {
          best = i;
          m = v;
        }
        if (v <= 9)
          break;
      }
      for (uint32_t j = 0; j < r; ++j)
        out[pos + j] = m_ring[(best + j) % m_length];
    }
  }
  VsRepairWave(m_last, out, static_cast<int>(count > INT32_MAX ? INT32_MAX : count), m_rate);
  // The next Process smooths both its stored copy and its output against this concealment.
  m_concealed = true;
  m_last = out[count - 1];
}
