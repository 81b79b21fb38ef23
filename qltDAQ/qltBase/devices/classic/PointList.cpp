#include "qltBase/devices/classic/PointList.h"

#include <algorithm>
#include <cmath>

#include "util/Saturate.h"

namespace {

class Writer {
 public:
  explicit Writer(PointList& list) : m_list(list) {}
  void Put(uint16_t v) {
    if (m_list.length + 2 > PointList::kBytes) return;  // cannot happen with the caps above
    m_list.bytes[m_list.length] = static_cast<uint8_t>(v & 0xFF);
    m_list.bytes[m_list.length + 1] = static_cast<uint8_t>(v >> 8);
    m_list.length += 2;
  }
  void Pair(uint16_t ticks, uint16_t level) {
    Put(ticks);
    Put(level);
    ++m_list.count;
  }

 private:
  PointList& m_list;
};

}  // namespace

uint16_t PointList::LevelCode(float volts, float halfRange) {
  const float product = (volts + halfRange) * 65535.0f;
  return qlt::SaturateCast<uint16_t>(static_cast<double>(product) / (2.0 * static_cast<double>(halfRange)));
}

PointList PointList::Build(const CDacChannelSettings& s, float halfRange, size_t maxValues) {
  PointList list;
  const float g = s.GetTimeUnitFactor() * s.m_limits.m_minTimeStep;
  const double tickMs = static_cast<double>(g) * 1000.0;
  list.timeBase = qlt::SaturateCast<uint16_t>(std::ceil(tickMs * 200.0));
  auto ticks = [tickMs](double ms) { return qlt::SaturateCast<uint16_t>(ms / tickMs); };
  auto level = [halfRange](float v) { return LevelCode(v, halfRange); };

  const size_t n = std::min({s.m_customPoints.size(), maxValues, kMaxValues});
  Writer w(list);
  switch (s.m_waveform) {
    case kDacCustomVoltage:
      for (size_t i = 0; i < n; ++i) {
        list.finalCode = level(s.m_customPoints[i]);
        w.Put(list.finalCode);
        ++list.count;
      }
      break;
    case kDacCustomTimeVoltage:
      list.timed = true;
      for (size_t i = 0; i + 1 < n; i += 2) {
        list.finalCode = level(s.m_customPoints[i + 1]);
        w.Pair(ticks(s.m_customPoints[i]), list.finalCode);
      }
      break;
    case kDacS1S2S3: {
      list.timed = true;
      const uint16_t width = ticks(double(s.m_pulseWidth) * 1000.0);
      const uint16_t interval = ticks(double(s.m_interval) * 1000.0);
      const uint16_t on = level(s.m_amplitude);
      const uint16_t off = level(s.m_offLevel);
      if (s.m_preTime > 0) w.Pair(ticks(double(s.m_preTime) * 1000.0), level(s.m_auxLevel));
      const int repeated = std::clamp(s.m_pulseCount - 1, 0, kMaxRepeatedPulses);
      for (int i = 0; i < repeated; ++i) {
        w.Pair(width, on);
        w.Pair(interval, off);
      }
      w.Pair(width, on);
      // The S1-S2 and S2-S3 periods are in ms already; their counts saturate like the others.
      if (s.m_s1s2Period > 0) {
        w.Pair(ticks(s.m_s1s2Period), off);
        w.Pair(width, on);
      }
      if (s.m_s2s3Period > 0) {
        w.Pair(ticks(s.m_s2s3Period), off);
        w.Pair(width, on);
      }
      list.finalCode = level(s.m_holdingLevel);
      break;
    }
    default:
      break;
  }
  return list;
}
