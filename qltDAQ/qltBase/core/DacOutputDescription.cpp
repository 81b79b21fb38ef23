#include "qltBase/core/DacOutputDescription.h"

#include <algorithm>
#include <cmath>

#include "util/Text.h"

const DacRecordKind* DacOutputDescription::Kind(int32_t waveform) const {
  for (const DacRecordKind& kind : kinds)
    if (std::find(kind.waveforms.begin(), kind.waveforms.end(), waveform) != kind.waveforms.end()) return &kind;
  return nullptr;
}

DacWireField DacOutputDescription::TimeUnits(int32_t first, int32_t last) {
  return {"time unit", "code", static_cast<double>(first), static_cast<double>(last), 1.0,
          [](const CDacChannelSettings& s, std::vector<double>& out) { out.push_back(s.m_timeUnit); },
          [](CDacChannelSettings& s, double v) { s.m_timeUnit = static_cast<int32_t>(v); }};
}

namespace {
// Why a value of `field` in `record` is not carried, or empty.
std::string Uncarried(const std::string& kind, const DacWireField& field, const CDacChannelSettings& record) {
  std::vector<double> values;
  if (field.values) field.values(record, values);
  // Fields take whole steps, truncated: a value below one step past the last carries the
  // last. A record's values are single precision: a value within a thousandth of a step
  // below the first is the first.
  const double slack = field.resolution * 1e-3;
  for (double v : values) {
    if (v >= field.min - slack && v < field.max + field.resolution) continue;
    return qlt::FormatC("%s %s %.9g %s outside %.9g to %.9g %s", kind.c_str(), field.name.c_str(), v,
                        field.unit.c_str(), field.min, field.max, field.unit.c_str());
  }
  return {};
}
}  // namespace

std::string DacOutputDescription::UnplayableTimeUnit(const CDacChannelSettings& record, const char* unnamed) const {
  if (record.m_waveform == kDacOff || record.m_waveform == kDacConstant) return {};
  const DacRecordKind* kind = Kind(record.m_waveform);
  return Uncarried(kind != nullptr ? kind->name : unnamed, timeUnit, record);
}

std::string DacOutputDescription::Unplayable(const CDacChannelSettings& record) const {
  if (std::string why = UnplayableTimeUnit(record); !why.empty()) return why;
  const DacRecordKind* kind = Kind(record.m_waveform);
  if (kind == nullptr) return {};
  for (const DacWireField& field : kind->fields)
    if (std::string why = Uncarried(kind->name, field, record); !why.empty()) return why;
  return {};
}
