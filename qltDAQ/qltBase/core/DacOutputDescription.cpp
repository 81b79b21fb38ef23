#include "qltBase/core/DacOutputDescription.h"

#include <algorithm>
#include <cmath>

#include "util/Text.h"

const DacRecordKind* DacOutputDescription::Kind(int32_t waveform) const {
  for (const DacRecordKind& kind : kinds)
    if (std::find(kind.waveforms.begin(), kind.waveforms.end(), waveform) != kind.waveforms.end()) return &kind;
  return nullptr;
}

std::string DacOutputDescription::Unplayable(const CDacChannelSettings& record) const {
  const DacRecordKind* kind = Kind(record.m_waveform);
  if (kind == nullptr) return {};
  std::vector<double> values;
  for (const DacWireField& field : kind->fields) {
    values.clear();
    if (field.values) field.values(record, values);
    // Fields take whole steps, truncated: a value below one step past the last carries the
    // last. A record's values are single precision: a value within a thousandth of a step
    // below the first is the first.
    const double slack = field.resolution * 1e-3;
    for (double v : values) {
      if (v >= field.min - slack && v < field.max + field.resolution) continue;
      return qlt::FormatC("%s %s %.9g %s outside %.9g to %.9g %s", kind->name.c_str(), field.name.c_str(), v,
                          field.unit.c_str(), field.min, field.max, field.unit.c_str());
    }
  }
  return {};
}
