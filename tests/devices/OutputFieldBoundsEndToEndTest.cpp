// Every output-capable family through the C API, row by row from what its outputs describe
// (DacOutputDescription): each record kind's field that a record can set, and the output's
// time unit, at the last value it carries, one step past it, a negative value (or one step
// below a first value under 0) and a value that is not a number. A value the
// field carries and that lies within the output's own limits is taken; any other is refused
// with the judge's status and a trace line, and the output keeps its record. An output with no
// constant level refuses a level. A family gets its rows by describing its outputs; the table
// below only says which emulated unit stands for it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "QltDaq.h"
#include "devices/EmulatedApiSupport.h"
#include "support/FileText.h"
#include "devices/OutputPlayback.h"
#include "qltBase/core/DacOutputDescription.h"
#include "qltBase/core/Device.h"
#include "qltDAQ.h"
#include "util/Text.h"

namespace output_bounds {

// The emulated units that stand for a family, in bus order, and the settings member they are
// found with.
struct Family {
  std::vector<const char*> units;
  std::string member;
  // Streams in real time: the unit's start waits for its first scans.
  bool paced = false;
};

std::vector<Family> Families() {
  const std::string plain = api_read::AnalogMember(1000, "1", {1}, "1");
  return {
      {{"QLT918"}, plain},
      {{"QLT814"}, plain},
      {{"QLT610"}, plain},
      {{"QLT738"}, plain},
      {{"QLT724"}, plain, true},
      {{"QLT628"}, plain},
      {{"PR-610"}, plain},
      {{"QX-VX"}, plain},
      {{"QX-VX-SKEV"}, plain},
      {{"TRELO"}, plain},
      // The stimulator heads the chain; the acquisition unit follows with its seven inputs.
      {{"Morva-Acquisition", "Morva-Stimulation"}, api_read::AnalogMember(1000, "1000001", std::vector<int>(7, 1))},
  };
}

// The text of a record as a record file holds it: its custom points, then its fields.
std::string RecordText(const CDacChannelSettings& r) {
  std::string text;
  if (!r.m_customPoints.empty()) {
    text = "DAC_CUSTOM_PARAMETERS";
    for (float p : r.m_customPoints) text += qlt::FormatC(":%.9g", static_cast<double>(p));
    text += "\n";
  }
  const auto f = [](float v) { return qlt::FormatC("%.9g", static_cast<double>(v)); };
  std::string label = r.m_label;
  for (char& c : label)
    if (c == ':') c = '^';
  text += "DAC_PARAMETERS:" + f(r.m_preTime) + ":" + f(r.m_amplitude) + ":" + f(r.m_stopAmplitude) + ":" +
          f(r.m_auxLevel) + ":" + f(r.m_offLevel) + ":" + f(r.m_holdingLevel) + ":" + f(r.m_pulseWidth) + ":" +
          f(r.m_interval) + ":" + f(r.m_frequency) + ":" + f(r.m_repeatDelay) + ":" + std::to_string(r.m_pulseCount) +
          ":" + std::to_string(r.m_trainCount) + ":" + f(r.m_duration) + ":" + f(CDacChannelSettings::s_frequencyStep) +
          ":" + f(CDacChannelSettings::s_amplitudeStep) + ":" + f(CDacChannelSettings::s_timeStep) + ":" +
          std::to_string(r.m_waveform) + ":" + std::to_string(r.m_optionBits) + ":" + std::to_string(r.m_timeUnit) +
          ":" + (r.m_biphasic ? "1" : "0") + ":" + label + ":" + f(r.m_followGain) + ":" + f(r.m_s1s2Period) + ":" +
          f(r.m_s2s3Period) + ":" + std::to_string(r.m_followSource) + ":" + std::to_string(r.m_s2Count) + ":" +
          std::to_string(r.m_s3Count) + "\n";
  return text;
}

// A record of `kind` with `field` set to `value` (in the field's unit), the kind's other
// fields a record sets at their first values; `limits` are the output's (a field in ticks
// takes its time step from them). For the output's time unit (no field of the kind), a
// record of the kind whose times are one time step.
CDacChannelSettings Build(const DacChannelLimits& limits, const DacRecordKind& kind, const DacWireField& field,
                          double value) {
  CDacChannelSettings r;
  r.m_limits = limits;
  r.m_waveform = kind.waveforms.front();
  const bool own = std::any_of(kind.fields.begin(), kind.fields.end(), [&](const DacWireField& f) { return &f == &field; });
  if (!own) r.m_pulseWidth = r.m_interval = r.m_duration = limits.m_minTimeStep;
  for (const DacWireField& other : kind.fields)
    if (own && other.set && &other != &field) other.set(r, other.min);
  field.set(r, value);
  return r;
}

class OutputFieldBoundsEndToEnd : public api_read::EmulatedApiTest {
 protected:
  std::string Traced() const { return qlt::test::ReadTextFile(m_trace); }
  // What the library holds for output `dac` (numbered across the chain), as record text.
  static std::string Held(unsigned dac) {
    const auto& records = DaqSingleton->m_settings.m_stimulatorSettings;
    return dac < records.size() ? RecordText(records[dac]) : std::string("none");
  }

  // Starts a recording so the record goes out, fires the output, stops, and checks that the
  // emulated unit decoded the field as the library holds it; skipped where no decoder stands
  // for the unit.
  void ExpectPlayed(const std::vector<std::shared_ptr<qlt::emu::EmulatedUnit>>& units, const CDevice& unit,
                    size_t own, unsigned dac, const DacRecordKind& kind, const DacWireField& field) {
    output_playback::Decoder decode = nullptr;
    for (const auto* list : {&output_playback::ClassicDecoders(), &output_playback::TableDecoders()})
      for (const output_playback::Entry& e : *list)
        if (unit.m_modelName == e.model || unit.m_modelName.rfind(std::string(e.model) + " & ", 0) == 0)
          decode = e.decode;
    if (decode == nullptr) return;
    std::vector<double> asked;
    field.values(unit.NormalizedRecord(own, DaqSingleton->m_settings.m_stimulatorSettings.at(dac)), asked);
    // The units stream at their rate meanwhile, so that what the library queues for its reader
    // thread during the recording goes out.
    for (const auto& u : units) u->SetPacing(qlt::emu::StreamPacing::kPaced);
    ASSERT_EQ(StartAcq(100), 0);
    EXPECT_EQ(RefireAnalogOutput(static_cast<int>(dac)), 0);
    EXPECT_EQ(StopAcq(), 0);
    for (const auto& u : units) u->SetPacing(qlt::emu::StreamPacing::kOnDemand);
    std::vector<double> played;
    if (!decode(units, unit.m_modelName, own, kind, field, played)) return;
    ASSERT_EQ(played.size(), asked.size());
    // A field carries whole steps, truncated: a value asked half a step past a step (so that it
    // survives rounding) may land a hair past the half.
    for (size_t i = 0; i < asked.size(); ++i) {
      EXPECT_LE(played[i], asked[i] + field.resolution / 2) << "use " << i;
      EXPECT_GT(played[i], asked[i] - field.resolution) << "use " << i;
    }
  }

  std::string m_trace;
};

// One row: a record with one field at one value, what it must meet.
struct Row {
  const char* what;
  double value;
  int status;  // 0 taken, 11 refused by the judge, 24 refused as no number
};

TEST_F(OutputFieldBoundsEndToEnd, EveryDescribedFieldIsTakenAtItsEndAndRefusedPastIt) {
  for (const Family& family : Families()) {
    SCOPED_TRACE(family.units.back());
    TearDown();
    SetUp();
    // A unit that streams in time does so on a clock that gives the reader its turn.
    std::optional<api_read::ApiVirtualClock> clock;
    if (family.paced) clock.emplace();
    std::vector<std::shared_ptr<qlt::emu::EmulatedUnit>> units;
    for (const char* name : family.units) {
      units.push_back(AddByName<qlt::emu::EmulatedUnit>(name));
      ASSERT_NE(units.back(), nullptr);
      if (family.paced) units.back()->SetPacing(qlt::emu::StreamPacing::kPaced);
    }
    m_trace = m_dir.Write("trace.txt", "");
    ASSERT_TRUE(OpenQueltDevice(m_trace.c_str()));
    ASSERT_EQ(LoadConfiguration(Archive(family.member).c_str()), 0);
    int model = 0;
    char name[32] = {}, instance[32] = {};
    ASSERT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
    bool described = false;
    for (const CDevice* unit : DaqSingleton->m_module.m_syncOrder) {
      if (unit == nullptr) continue;
      for (size_t own = 0; own < unit->m_dacChannels.size(); ++own) {
        const DacOutputDescription d = unit->DescribeDacOutput(own);
        const DacChannelLimits& limits = unit->m_dacChannels[own].m_limits;
        const unsigned dac = static_cast<unsigned>(std::max(unit->m_firstDacIndex, 0)) + static_cast<unsigned>(own);
        const std::string output = qlt::FormatC("%s output %d", unit->TraceName().c_str(), static_cast<int>(own) + 1);
        SCOPED_TRACE(output + " (" + d.name + ")");
        described = described || !d.kinds.empty();
        if (!d.constantLevel) {
          const std::string before = Held(dac);
          EXPECT_EQ(SetAnalogOutputValue(static_cast<int>(own), 0.0f), 6);
          EXPECT_NE(Traced().find(output + " has no constant-level mode; level refused"), std::string::npos);
          EXPECT_EQ(Held(dac), before);
        }
        // The output's time unit is judged once, with the first kind that plays a time.
        const auto timed = std::find_if(d.kinds.begin(), d.kinds.end(), [](const DacRecordKind& k) {
          return k.waveforms.front() != kDacConstant && k.waveforms.front() != kDacOff;
        });
        for (const DacRecordKind& kind : d.kinds) {
          std::vector<const DacWireField*> fields;
          for (const DacWireField& field : kind.fields) fields.push_back(&field);
          if (timed != d.kinds.end() && &kind == &*timed && d.timeUnit.set) fields.push_back(&d.timeUnit);
          for (const DacWireField* each : fields) {
            const DacWireField& field = *each;
            if (!field.set) continue;
            // A kind whose plain record needs more than its fields give (the simulator's file)
            // shows no time unit.
            if (each == &d.timeUnit && unit->AcceptDacRecord(own, Build(limits, kind, field, field.min)) != 0) continue;
            // A field a record holds as a whole number has no text for a value that is not one.
            const bool whole = RecordText(Build(limits, kind, field, 0.5)) == RecordText(Build(limits, kind, field, 0.0));
            std::vector<Row> cases = {{"its last value", field.max, 0},
                                      {"one step past it", field.max + field.resolution, 11}};
            if (field.min < 0) cases.push_back({"one step below its first", field.min - field.resolution, 11});
            // A list holds no negative number of entries: where a negative count builds no
            // record, or the record a count of 0 builds, there is no such record to send.
            bool negative = field.min >= 0;
            try {
              negative = negative && RecordText(Build(limits, kind, field, -field.resolution)) != RecordText(Build(limits, kind, field, 0.0));
            } catch (const std::length_error&) {
              negative = false;
            }
            if (negative) cases.push_back({"a negative value", -field.resolution, 11});
            if (!whole) cases.push_back({"no number", std::numeric_limits<double>::quiet_NaN(), 24});
            for (const Row& row : cases) {
              SCOPED_TRACE(kind.name + " " + field.name + " at " + row.what + qlt::FormatC(" (%.9g)", row.value));
              // A list of a negative number of entries is no record.
              CDacChannelSettings record;
              try {
                record = Build(limits, kind, field, row.value);
              } catch (const std::length_error&) {
                continue;
              }
              const std::string file = m_dir.Write("record.txt", RecordText(record));
              // Where the output's own limits are tighter than the field (a time or level the
              // field carries past the output's longest or its range), the field's last value
              // lies past them and is refused as well: no value is brought to a limit.
              const std::optional<DacLimitBreach> breach = unit->NormalizedRecord(own, record).LimitBreach();
              const int expected = row.status == 0 && breach ? 11 : row.status;
              const std::string before = Held(dac);
              const size_t traced = Traced().size();
              const int status = SetAnalogOutputSequence(dac, file.c_str());
              const std::string line = Traced().substr(traced);
              EXPECT_EQ(status, expected) << line;
              if (expected == 0) {
                ExpectPlayed(units, *unit, own, dac, kind, field);
                continue;
              }
              EXPECT_EQ(Held(dac), before);
              if (expected == 11)
                // The line names the wire field, or the record's field past the output's limits.
                EXPECT_TRUE(line.find(output + ": " + kind.name + " " + field.name + " ") != std::string::npos ||
                            (breach && line.find(output + ": " + kind.name + " " + breach->field + " ") != std::string::npos))
                    << line;
              else
                EXPECT_NE(line.find("is not a number"), std::string::npos) << line;
            }
          }
        }
      }
    }
    EXPECT_TRUE(described) << "no output of the family describes a record kind";
  }
}

}  // namespace output_bounds
