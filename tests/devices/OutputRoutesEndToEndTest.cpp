// Every output-capable family through the C API, row by row from what its outputs describe
// (DacOutputDescription), over every route by which a record reaches a unit: set before the
// search, before the start, during a recording (replacing a record or on an output off at the
// start) or after a stop, and fired by StartAcq, by
// RefireAnalogOutput or after a level the output held; on a unit alone and on each unit of a
// two-unit chain, with and without that unit recording an input. Each row sets a record A
// first where the route has one, then the record B it checks, and compares what the emulated
// unit decoded after the fire with B; a unit of a chain that records nothing refuses the fire
// with 14 and a trace line naming it. A row passes only when the unit plays the record set,
// never the one it held before.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "QltDaq.h"
#include "devices/EmulatedApiSupport.h"
#include "support/FileText.h"
#include "devices/OutputPlayback.h"
#include "emulator/BioUnit.h"
#include "emulator/hsl610/EmulatedHsl610.h"
#include "emulator/olddialect/EmulatedQlt628.h"
#include "emulator/qlt610/EmulatedQlt610.h"
#include "emulator/qlt738/EmulatedQlt738.h"
#include "emulator/qlt814/EmulatedQlt814.h"
#include "emulator/qlt9xx/EmulatedQlt9xx.h"
#include "emulator/recorder/EmulatedRecorder.h"
#include "emulator/vx2/EmulatedVX2.h"
#include "qltBase/core/DacOutputDescription.h"
#include "qltBase/core/Device.h"
#include "qltDAQ.h"
#include "util/Text.h"

namespace output_routes {

using qlt::emu::EmulatedUnit;
using Units = std::vector<std::shared_ptr<EmulatedUnit>>;

enum class Route { kBeforeSearch, kBeforeStart, kDuringRecording, kFirstDuringRecording, kAfterStop };
enum class Fire { kStart, kRefire, kAfterLevel };

const char* Name(Route r) {
  switch (r) {
    case Route::kBeforeSearch: return "set before the search";
    case Route::kBeforeStart: return "set before the start";
    case Route::kDuringRecording: return "set during a recording";
    case Route::kFirstDuringRecording: return "first set during a recording (off at the start)";
    case Route::kAfterStop: return "set after a stop";
  }
  return "";
}
const char* Name(Fire f) {
  switch (f) {
    case Fire::kStart: return "fired by StartAcq";
    case Fire::kRefire: return "fired by RefireAnalogOutput";
    case Fire::kAfterLevel: return "fired by RefireAnalogOutput after a level";
  }
  return "";
}

// The emulated units that stand for a family, in bus order, and the settings members: every
// unit recording an input, and (for a chain) each unit alone recording one.
struct Family {
  std::vector<const char*> units;
  // The settings members the family is found with, every unit recording; none for a chain,
  // whose members the test makes from its units' inputs.
  std::vector<std::string> members;
  // A start plays the output's record; the TRELO's start loads its tone, which plays on a fire.
  bool startPlays = true;
};

std::vector<Family> Families() {
  const std::string plain = api_read::AnalogMember(1000, "1", {1}, "1");
  return {
      {{"QLT918"}, {plain}},
      {{"QLT814"}, {plain}},
      {{"QLT610"}, {plain}},
      {{"QLT610Z"}, {plain}},
      {{"QLT738"}, {plain}},
      {{"QLT724"}, {plain}},
      {{"QLT628"}, {plain}},
      {{"PR-610"}, {plain}},
      {{"QX-VX"}, {plain}},
      {{"QX-VX-SKEV"}, {plain}},
      {{"TRELO"}, {plain}, false},
      {{"Morva-Acquisition", "Morva-Stimulation"}, {api_read::AnalogMember(1000, "1000001", std::vector<int>(7, 1))}},
      // A chain of two units; its members come from the units' inputs (ChainMembers).
      {{"QLT918", "QLT926"}, {}},
  };
}

// The text of a record as a record file holds it.
std::string RecordText(const CDacChannelSettings& r) {
  std::string text;
  if (!r.m_customPoints.empty()) {
    text = "DAC_CUSTOM_PARAMETERS";
    for (float p : r.m_customPoints) text += qlt::FormatC(":%.9g", static_cast<double>(p));
    text += "\n";
  }
  const auto f = [](float v) { return qlt::FormatC("%.9g", static_cast<double>(v)); };
  text += "DAC_PARAMETERS:" + f(r.m_preTime) + ":" + f(r.m_amplitude) + ":" + f(r.m_stopAmplitude) + ":" +
          f(r.m_auxLevel) + ":" + f(r.m_offLevel) + ":" + f(r.m_holdingLevel) + ":" + f(r.m_pulseWidth) + ":" +
          f(r.m_interval) + ":" + f(r.m_frequency) + ":" + f(r.m_repeatDelay) + ":" + std::to_string(r.m_pulseCount) +
          ":" + std::to_string(r.m_trainCount) + ":" + f(r.m_duration) + ":" + f(CDacChannelSettings::s_frequencyStep) +
          ":" + f(CDacChannelSettings::s_amplitudeStep) + ":" + f(CDacChannelSettings::s_timeStep) + ":" +
          std::to_string(r.m_waveform) + ":" + std::to_string(r.m_optionBits) + ":" + std::to_string(r.m_timeUnit) +
          ":" + (r.m_biphasic ? "1" : "0") + ":x:" + f(r.m_followGain) + ":" + f(r.m_s1s2Period) + ":" +
          f(r.m_s2s3Period) + ":" + std::to_string(r.m_followSource) + ":" + std::to_string(r.m_s2Count) + ":" +
          std::to_string(r.m_s3Count) + "\n";
  return text;
}

// A record of `kind` with `field` at `value`, the kind's other settable fields at their first
// values.
CDacChannelSettings Build(const DacChannelLimits& limits, const DacRecordKind& kind, const DacWireField& field,
                          double value) {
  CDacChannelSettings r;
  r.m_limits = limits;
  r.m_waveform = kind.waveforms.front();
  // The record's own width, undescribed where the wire derives it, within the output's
  // widest (the current stimulator's is 10 ms).
  for (float widest : {limits.m_maxWidth, limits.m_maxPulseWidth})
    if (widest > 0.0f) r.m_pulseWidth = std::min(r.m_pulseWidth, widest);
  for (const DacWireField& other : kind.fields)
    if (other.set && &other != &field) other.set(r, other.min);
  field.set(r, value);
  return r;
}

// The model whose decoder reads a unit the decoders do not name: the QLT926 plays as the
// QLT918, the QLT610Z as the QLT610, the other recorders as the QX-VX and the VX2 family as the
// QX-VX-SKEV (a model name may go on with " & <modules>").
const char* Alias(const std::string& model) {
  const auto is = [&model](const std::string& name) { return model == name || model.rfind(name + " & ", 0) == 0; };
  if (is("QLT926")) return "QLT918";
  if (is("QLT610Z")) return "QLT610";
  if (is("VU-RA") || is("Melvane 517")) return "QX-VX";  // the VU-RA-517 reports "VU-RA"
  if (is("VU-RA9") || is("VU-RA9S")) return "QX-VX-SKEV";
  return nullptr;
}

// What one row checks: output `own` of the unit at bus index `unitIndex` (global index `dac`),
// a field of a kind and two records of it whose values of the field differ.
struct Probe {
  size_t unitIndex;
  size_t own;
  unsigned dac;
  DacRecordKind kind;
  DacWireField field;
  std::string a, b;             // the record files' texts
  std::vector<double> expected;  // B's values of the field as the unit plays them
  bool constantLevel;
  std::string output;  // "<model> output <n>"
  std::vector<double> expectedA = {};  // A's values of the field as the unit plays them
};

class OutputRoutesEndToEnd : public api_read::EmulatedApiTest {
 protected:
  std::string Traced() const { return qlt::test::ReadTextFile(m_trace); }

  void Open(const Family& family, const std::string& member) {
    TearDown();
    SetUp();
    m_units.clear();
    for (const char* name : family.units) {
      m_units.push_back(AddByName<EmulatedUnit>(name));
      ASSERT_NE(m_units.back(), nullptr);
    }
    m_trace = m_dir.Write("trace.txt", "");
    ASSERT_TRUE(OpenQueltDevice(m_trace.c_str()));
    ASSERT_EQ(LoadConfiguration(Archive(member).c_str()), 0);
  }
  void Find() {
    int model = 0;
    char name[32] = {}, instance[32] = {};
    ASSERT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
  }
  // Opens the library with `model` alone on the bus and finds it.
  void FindAlone(const char* model, const std::string& member) {
    Open(Family{{model}, {member}}, member);
    if (!HasFatalFailure()) Find();
  }
  int Set(unsigned dac, const std::string& text) { return SetAnalogOutputSequence(dac, m_dir.Write("r.txt", text).c_str()); }
  // Starts a recording whose units stream at their rate, so that what the library queues for
  // its reader thread during it goes out.
  int Start() {
    for (const auto& u : m_units) u->SetPacing(qlt::emu::StreamPacing::kPaced);
    return StartAcq(100);
  }
  int Stop() {
    const int r = StopAcq();
    for (const auto& u : m_units) u->SetPacing(qlt::emu::StreamPacing::kOnDemand);
    return r;
  }

  // Finds the probes of a family: per output, per kind, every settable field that takes two
  // values both within the output's limits (the rows skip a field the unit's decoder does not
  // show).
  std::vector<Probe> Probes(const Family& family) {
    std::vector<Probe> probes;
    m_members.clear();
    Open(family, family.members.empty() ? api_read::AnalogMember(1000, "1", {1}) : family.members[0]);
    if (HasFatalFailure()) return probes;
    Find();
    const auto& order = DaqSingleton->m_module.m_syncOrder;
    for (const std::string& member : family.members) m_members.push_back({member, -1});
    if (family.members.empty()) {
      // The first input of every unit, then the first input of one unit alone (the inputs are
      // numbered across the chain).
      std::vector<size_t> first;
      size_t total = 0;
      for (const CDevice* unit : order) {
        first.push_back(static_cast<size_t>(std::max(unit->m_firstAnalogIndex, 0)));
        total = std::max(total, first.back() + unit->m_analogChannels.size());
      }
      const auto member = [&](int only) {
        std::string used(total, '0');
        for (size_t u = 0; u < order.size(); ++u)
          if (only < 0 || order[u]->m_usbIndex == only) used[first[u]] = '1';
        // The text reads from the last input to the first.
        return api_read::AnalogMember(1000, std::string(used.rbegin(), used.rend()), std::vector<int>(total, 1));
      };
      m_members.push_back({member(-1), -1});
      for (const CDevice* unit : order) m_members.push_back({member(unit->m_usbIndex), unit->m_usbIndex});
    }
    for (size_t u = 0; u < order.size(); ++u) {
      const CDevice* unit = order[u];
      output_playback::Decoder decode = nullptr;
      for (const auto* list : {&output_playback::ClassicDecoders(), &output_playback::TableDecoders()})
        for (const output_playback::Entry& e : *list)
          if (unit->m_modelName == e.model || unit->m_modelName.rfind(std::string(e.model) + " & ", 0) == 0)
            decode = e.decode;
      if (decode == nullptr && Alias(unit->m_modelName) == nullptr) continue;
      for (size_t own = 0; own < unit->m_dacChannels.size(); ++own) {
        const DacOutputDescription d = unit->DescribeDacOutput(own);
        const DacChannelLimits& limits = unit->m_dacChannels[own].m_limits;
        const unsigned dac = static_cast<unsigned>(std::max(unit->m_firstDacIndex, 0)) + static_cast<unsigned>(own);
        for (const DacRecordKind& kind : d.kinds) {
          for (const DacWireField& field : kind.fields) {
            if (!field.set) continue;
            // Two values a step apart inside the field, both within the output's limits (the last
            // try two steps above the field's least, for a field whose span passes the limits).
            std::optional<CDacChannelSettings> a, b;
            for (double fraction : {0.25, 0.1, 0.5, 0.02, 0.75, 0.0}) {
              const double span = std::min(field.max - field.min, 1e6);
              const double v = field.min + std::max(std::floor(span * fraction / field.resolution), 2.0) * field.resolution;
              if (v + field.resolution > field.max) continue;
              try {
                const CDacChannelSettings ra = Build(limits, kind, field, v);
                const CDacChannelSettings rb = Build(limits, kind, field, v + field.resolution);
                const CDacChannelSettings na = unit->NormalizedRecord(own, ra), nb = unit->NormalizedRecord(own, rb);
                if (unit->AcceptDacRecord(own, ra) != 0 || unit->AcceptDacRecord(own, rb) != 0) continue;
                if (na.LimitBreach() || nb.LimitBreach()) continue;
                std::vector<double> va, vb;
                field.values(na, va);
                field.values(nb, vb);
                if (va == vb || vb.empty()) continue;
                a = ra;
                b = rb;
                break;
              } catch (const std::length_error&) {
              }
            }
            if (!a) continue;
            Probe p{static_cast<size_t>(std::max(unit->m_usbIndex, 0)), own, dac, kind, field, RecordText(*a),
                    RecordText(*b), {}, d.constantLevel,
                    qlt::FormatC("%s output %d", unit->TraceName().c_str(), static_cast<int>(own) + 1)};
            field.values(unit->NormalizedRecord(own, *b), p.expected);
            field.values(unit->NormalizedRecord(own, *a), p.expectedA);
            probes.push_back(std::move(p));
          }
        }
      }
    }
    return probes;
  }

  std::vector<std::shared_ptr<EmulatedUnit>> m_units;
  std::string m_trace;
  // The settings members of the family: the member, and the bus index of the one unit that
  // records an input with it (-1: every unit does).
  std::vector<std::pair<std::string, int>> m_members;
};

// The model name of the found unit at bus index `index`.
std::string ModelAt(size_t index) {
  for (const CDevice* unit : DaqSingleton->m_module.m_syncOrder)
    if (unit->m_usbIndex == static_cast<int>(index)) return unit->m_modelName;
  return {};
}

// The decoder of the emulated unit at `index` of `units`.
bool Decode(const Units& units, size_t index, const std::string& model, const Probe& p, std::vector<double>& played) {
  for (const auto* list : {&output_playback::ClassicDecoders(), &output_playback::TableDecoders()})
    for (const output_playback::Entry& e : *list) {
      const bool named = model == e.model || model.rfind(std::string(e.model) + " & ", 0) == 0 ||
                         (Alias(model) != nullptr && std::string(e.model) == Alias(model));
      if (named) return e.decode(Units{units.at(index)}, model, p.own, p.kind, p.field, played);
    }
  return false;
}

TEST_F(OutputRoutesEndToEnd, EveryRouteBringsTheUnitToTheRecordSet) {
  size_t rows = 0;
  for (const Family& family : Families()) {
    SCOPED_TRACE(family.units.back());
    const std::vector<Probe> probes = Probes(family);
    ASSERT_FALSE(HasFatalFailure());
    // The rows of each kind of each output: its first field the unit's decoder shows, by every
    // route. A custom kind's other fields (durations, level codes) go out as a list the unit
    // announces, takes and closes in turn: they have the rows in which a level's packet goes
    // out in between, during a recording.
    std::vector<std::string> covered;
    for (const Probe& p : probes) {
      const std::string kindOf = p.output + " " + p.kind.name;
      const bool first = std::find(covered.begin(), covered.end(), kindOf) == covered.end();
      if (!first && (p.kind.name.rfind("custom", 0) != 0 || !p.constantLevel)) continue;
      // A field the unit's decoder does not show after a plain start and fire tells no record
      // from another: its rows would prove nothing.
      {
        Open(family, m_members[0].first);
        ASSERT_FALSE(HasFatalFailure());
        Find();
        ASSERT_EQ(Set(p.dac, p.b), 0);
        ASSERT_EQ(Start(), 0) << Traced();
        ASSERT_EQ(RefireAnalogOutput(static_cast<int>(p.dac)), 0);
        ASSERT_EQ(Stop(), 0);
        std::vector<double> played;
        if (!Decode(m_units, p.unitIndex, ModelAt(p.unitIndex), p, played)) continue;
      }
      if (first) covered.push_back(kindOf);
      for (size_t m = 0; m < (first ? m_members.size() : 1); ++m) {
        const bool records = m_members[m].second < 0 || m_members[m].second == static_cast<int>(p.unitIndex);
        for (Route route : {Route::kBeforeSearch, Route::kBeforeStart, Route::kDuringRecording,
                            Route::kFirstDuringRecording, Route::kAfterStop}) {
          if (!first && route != Route::kDuringRecording && route != Route::kFirstDuringRecording) continue;
          for (Fire fire : {Fire::kStart, Fire::kRefire, Fire::kAfterLevel}) {
            if (fire == Fire::kAfterLevel && !p.constantLevel) continue;
            if (!first && fire != Fire::kAfterLevel) continue;
            if (fire == Fire::kStart && !family.startPlays) continue;
            // The settings fire each unit's first output at the start (their start fire mask
            // reads 1); a start that does not fire the QLT738's stimulator loads it a silent
            // block (one pulse at level 0), not the record.
            if (fire == Fire::kStart && p.own != 0 && p.output.rfind("QLT738 ", 0) == 0) continue;
            SCOPED_TRACE(p.output + " " + p.kind.name + " " + p.field.name + ", " + Name(route) + ", " + Name(fire) +
                         (records ? "" : ", its unit recording nothing") + qlt::FormatC(" (member %d)", int(m)));
            ++rows;
            Open(family, m_members[m].first);
            ASSERT_FALSE(HasFatalFailure());
            if (route == Route::kBeforeSearch) {
              ASSERT_EQ(Set(p.dac, p.b), 0);
              Find();
            } else {
              Find();
              if (route != Route::kFirstDuringRecording) {
                ASSERT_EQ(Set(p.dac, p.a), 0);
              }
            }
            std::string model, place;
            for (const CDevice* unit : DaqSingleton->m_module.m_syncOrder)
              if (unit->m_usbIndex == static_cast<int>(p.unitIndex)) {
                model = unit->m_modelName;
                place = unit->m_usb.Place() ? unit->m_usb.Place()->Text() : "";
              }
            bool acquiring = false;
            int status = 0;
            if (route == Route::kDuringRecording || route == Route::kFirstDuringRecording || route == Route::kAfterStop) {
              status = Start();
              acquiring = status == 0;
              if (acquiring && route == Route::kAfterStop) {
                ASSERT_EQ(Stop(), 0);
                acquiring = false;
              }
            }
            if (route != Route::kBeforeSearch && status == 0) {
              ASSERT_EQ(Set(p.dac, p.b), 0) << Traced();
            }
            if (status == 0 && fire == Fire::kStart) {
              status = Start();
              acquiring = status == 0;
            }
            if (status == 0 && fire != Fire::kStart) {
              if (!acquiring) {
                status = Start();
                acquiring = status == 0;
              }
              if (status == 0 && fire == Fire::kAfterLevel) {
                // A level the output held meanwhile, then the record set again.
                // SetAnalogOutputValue numbers outputs within each unit: the level reaches that
                // output of every unit, and a unit of the chain that records nothing refuses it
                // for all (14, ALevelDuringARecordingIsTheLevelTheUnitHolds); the record is then
                // set again all the same.
                status = SetAnalogOutputValue(static_cast<int>(p.own), 0.5f);
                if (status == 14 && records && m_members[m].second >= 0) status = 0;
                if (status == 0) status = Set(p.dac, p.b);
              }
              if (status == 0) status = RefireAnalogOutput(static_cast<int>(p.dac));
            }
            if (acquiring) {
              EXPECT_EQ(Stop(), 0);
            }
            if (!records) {
              // Its unit is not started: the start or the fire says so, naming the unit.
              EXPECT_EQ(status, 14) << Traced();
              EXPECT_NE(Traced().find("the " + model + " at " + place + " records no channel and is not started: its output " +
                                      std::to_string(p.dac + 1) + " does not play"),
                        std::string::npos);
              continue;
            }
            ASSERT_EQ(status, 0) << Traced();
            std::vector<double> played;
            ASSERT_TRUE(Decode(m_units, p.unitIndex, model, p, played)) << "the unit decoded no record of the kind";
            ASSERT_EQ(played.size(), p.expected.size());
            for (size_t i = 0; i < played.size(); ++i) {
              EXPECT_LE(played[i], p.expected[i] + p.field.resolution / 2) << "use " << i;
              EXPECT_GT(played[i], p.expected[i] - p.field.resolution) << "use " << i;
            }
          }
        }
      }
    }
  }
  EXPECT_GT(rows, 0u);
}

// Every field an output's description names that a record holds as a count or time not below
// 0 (pulses, steps, pair durations, entries, ...), set to a negative value, by every route a
// record takes: set before the search (judged at StartAcq, which switches the output off, and
// refused with 11 by a fire before and during the recording), set before the start, and set
// during a recording (refused with 11). Each refusal has a trace line naming the output and
// the field; an output that refused a record keeps the one it held, so a fire plays that.
TEST_F(OutputRoutesEndToEnd, ANegativeValueOfEveryFieldIsRefusedByEveryRoute) {
  size_t rows = 0;
  for (const Family& family : Families()) {
    if (family.units.size() > 1 && family.members.empty()) continue;  // the chain adds no field
    SCOPED_TRACE(family.units.back());
    const std::vector<Probe> probes = Probes(family);
    ASSERT_FALSE(HasFatalFailure());
    // Every described field of every output, as the probes' outputs have them.
    struct Row {
      Probe held;  // the output's record B and what the unit plays of it
      DacRecordKind kind;
      DacWireField field;
      std::string negative;
      std::string breach;  // the record's field past the output's limits, where one is
    };
    std::vector<Row> table;
    for (const CDevice* unit : DaqSingleton->m_module.m_syncOrder) {
      for (size_t own = 0; own < unit->m_dacChannels.size(); ++own) {
        const DacOutputDescription d = unit->DescribeDacOutput(own);
        const DacChannelLimits& limits = unit->m_dacChannels[own].m_limits;
        const unsigned dac = static_cast<unsigned>(std::max(unit->m_firstDacIndex, 0)) + static_cast<unsigned>(own);
        const auto held = std::find_if(probes.begin(), probes.end(), [&](const Probe& p) { return p.dac == dac; });
        if (held == probes.end()) continue;  // an output with no record to hold meanwhile
        for (const DacRecordKind& kind : d.kinds)
          for (const DacWireField& field : kind.fields) {
            if (!field.set || field.min < 0) continue;
            std::string negative, zero;
            try {
              negative = RecordText(Build(limits, kind, field, -field.resolution));
              zero = RecordText(Build(limits, kind, field, 0.0));
            } catch (const std::length_error&) {
              continue;  // no record holds the field below 0
            }
            if (negative == zero) continue;
            const auto breach =
                unit->NormalizedRecord(own, Build(limits, kind, field, -field.resolution)).LimitBreach();
            table.push_back({*held, kind, field, negative, breach ? breach->field : field.name});
          }
      }
    }
    for (const Row& row : table) {
      const Probe& p = row.held;
      for (Route route : {Route::kBeforeSearch, Route::kBeforeStart, Route::kDuringRecording}) {
        SCOPED_TRACE(p.output + " " + row.kind.name + " " + row.field.name + " below 0, " + Name(route));
        ++rows;
        Open(family, m_members[0].first);
        ASSERT_FALSE(HasFatalFailure());
        // The line names the wire field, or the record's time or level past the output's limits.
        const std::string refused = p.output + ": " + row.kind.name + " " + row.breach + " -";
        if (route == Route::kBeforeSearch) {
          ASSERT_EQ(Set(p.dac, row.negative), 0);
          Find();
          EXPECT_EQ(RefireAnalogOutput(static_cast<int>(p.dac)), 11);
          // The start switches the output off, and a fire during the recording plays nothing.
          ASSERT_EQ(Start(), 0) << Traced();
          EXPECT_EQ(RefireAnalogOutput(static_cast<int>(p.dac)), 11);
          EXPECT_EQ(Stop(), 0);
          EXPECT_NE(Traced().find(refused), std::string::npos) << Traced();
          continue;
        }
        Find();
        ASSERT_EQ(Set(p.dac, p.b), 0);
        if (route == Route::kDuringRecording) {
          ASSERT_EQ(Start(), 0) << Traced();
        }
        EXPECT_EQ(Set(p.dac, row.negative), 11);
        EXPECT_NE(Traced().find(refused), std::string::npos) << Traced();
        if (route == Route::kBeforeStart) {
          ASSERT_EQ(Start(), 0) << Traced();
        }
        // The output still holds B: a fire plays it.
        ASSERT_EQ(RefireAnalogOutput(static_cast<int>(p.dac)), 0);
        ASSERT_EQ(Stop(), 0);
        std::vector<double> played;
        if (!Decode(m_units, p.unitIndex, ModelAt(p.unitIndex), p, played)) continue;
        ASSERT_EQ(played.size(), p.expected.size());
        for (size_t i = 0; i < played.size(); ++i) {
          EXPECT_LE(played[i], p.expected[i] + p.field.resolution / 2) << "use " << i;
          EXPECT_GT(played[i], p.expected[i] - p.field.resolution) << "use " << i;
        }
      }
    }
  }
  EXPECT_GT(rows, 0u);
}

// The level output `own` of an emulated unit holds now, in volts, and one level code of it in
// volts; none for a unit that does not report its level.
struct HeldLevel {
  double volts;
  double code;
};
// The level the unit's calibrated DAC gives at `code` (0 V at its calibrated zero code, 7.5 V at
// its high code), on the recorders' analog outputs.
double CalibratedVolts(const EmulatedUnit& unit, size_t own, double code) {
  const bool vx2 = dynamic_cast<const qlt::emu::EmulatedVX2*>(&unit) != nullptr;
  const double zero = vx2 ? qlt::emu::EmulatedVX2::kDacZero[own] : qlt::emu::EmulatedRecorder::kDacZero[own];
  const double high = vx2 ? qlt::emu::EmulatedVX2::kDacHigh[own] : qlt::emu::EmulatedRecorder::kDacHigh[own];
  return (code - zero) * 7.5 / (high - zero);
}

std::optional<HeldLevel> LevelOf(const EmulatedUnit& unit, size_t own) {
  if (const auto* u = dynamic_cast<const qlt::emu::EmulatedQlt9xx*>(&unit)) return HeldLevel{u->OutputVolts(), 20.0 / 65535};
  if (const auto* u = dynamic_cast<const qlt::emu::EmulatedQlt814*>(&unit))
    return HeldLevel{u->OutputVolts(static_cast<int>(own)), 20.0 / 65535};
  if (const auto* u = dynamic_cast<const qlt::emu::EmulatedQlt610*>(&unit))
    return HeldLevel{qlt::emu::EmulatedQlt610::LevelVoltsOf(u->OutputLevel()), 10.0 / 65535};
  if (const auto* u = dynamic_cast<const qlt::emu::EmulatedQlt738*>(&unit); u != nullptr && own == 0)
    return HeldLevel{qlt::emu::EmulatedQlt738::LevelVolts(u->LevelCode()), 20.0 / 65535};
  if (const auto* u = dynamic_cast<const qlt::emu::EmulatedHsl610*>(&unit)) {
    // The word the output settles on: its 12-bit level, 0 = -5 V, 4095 = +5 V.
    const uint16_t word = u->OutputWordAt(u->ScansProduced() + (uint64_t{1} << 32));
    return HeldLevel{(word & 0xFFF) * 10.0 / 4095 - 5.0, 10.0 / 4095};
  }
  if (const auto* u = dynamic_cast<const qlt::emu::EmulatedQlt628*>(&unit); u != nullptr && own <= 1)
    // A 12-bit level over 20 V, 2048 = 0 V.
    return HeldLevel{(u->OutputLevel(static_cast<int>(own)) - 2048.0) * 20.0 / 4096, 20.0 / 4096};
  if (const auto* u = dynamic_cast<const qlt::emu::EmulatedRecorder*>(&unit); u != nullptr && own <= 1)
    return HeldLevel{u->OutputVolts(static_cast<int>(own)), 7.5 / 16000};
  if (const auto* u = dynamic_cast<const qlt::emu::EmulatedRecorder*>(&unit); u != nullptr && own == 2) {
    // The stimulator's code: 400 over its range (20 mA on the two-port unit, 1 mA on the others).
    const double perMa = u->TwoPort() ? 20.0 : 400.0;
    return HeldLevel{u->OutputWordAt(2, 1e9) / perMa, 1.0 / perMa};
  }
  if (const auto* u = dynamic_cast<const qlt::emu::EmulatedVX2*>(&unit); u != nullptr && own <= 1) {
    const auto s = u->Outputs().Output(static_cast<int>(own));
    if (s.mode == 1) return HeldLevel{CalibratedVolts(unit, own, s.value), 7.5 / 16000};
  }
  return std::nullopt;
}


// Fired by a level: during a recording, a level on every output that holds one and whose
// emulated unit reports its level, on a unit alone and on each unit of a chain with and without
// that unit recording an input. Levels in turn, 0 V among them, one after a record fired in
// between, each compared with the level the unit holds (within a code). A unit of a chain that records
// nothing is not started: the level is refused with 14 and a trace line naming it, and no unit
// takes it (the chain's other unit keeps its level).
TEST_F(OutputRoutesEndToEnd, ALevelDuringARecordingIsTheLevelTheUnitHolds) {
  size_t rows = 0;
  for (const Family& family : Families()) {
    SCOPED_TRACE(family.units.back());
    const std::vector<Probe> probes = Probes(family);
    ASSERT_FALSE(HasFatalFailure());
    for (size_t m = 0; m < m_members.size(); ++m) {
      Open(family, m_members[m].first);
      ASSERT_FALSE(HasFatalFailure());
      Find();
      ASSERT_EQ(Start(), 0) << Traced();
      const auto& order = DaqSingleton->m_module.m_syncOrder;
      size_t maxOutputs = 0;
      for (const CDevice* unit : order) maxOutputs = std::max(maxOutputs, unit->m_dacChannels.size());
      for (size_t own = 0; own < maxOutputs; ++own) {
        // The units SetAnalogOutputValue(own) reaches, and whether one of them is not started.
        std::vector<const CDevice*> reached;
        const CDevice* idle = nullptr;
        for (const CDevice* unit : order) {
          if (own >= unit->m_dacChannels.size() || !unit->DescribeDacOutput(own).constantLevel) continue;
          reached.push_back(unit);
          if (!unit->m_enabled && order.size() > 1 && idle == nullptr) idle = unit;
        }
        if (reached.empty()) continue;
        const DacChannelLimits& limits = reached.front()->m_dacChannels[own].m_limits;
        const auto held = [&](const CDevice* unit) {
          return LevelOf(*m_units.at(static_cast<size_t>(unit->m_usbIndex)), own);
        };
        // Levels in turn: one, 0 V (a level of 0 is a level to go to, not "no level"), another
        // after a record fired in between, and 0 V again.
        const auto at = [&limits](double fraction) {
          return static_cast<float>(
              std::round((limits.m_minLevel + fraction * (limits.m_maxLevel - limits.m_minLevel)) * 1000.0) / 1000.0);
        };
        const bool zero = limits.m_minLevel <= 0.0f && limits.m_maxLevel >= 0.0f;
        std::vector<std::pair<float, bool>> levels = {{at(0.3), false}, {at(0.8), true}};
        if (zero) levels = {{at(0.3), false}, {0.0f, false}, {at(0.8), true}, {0.0f, false}};
        for (const auto& [level, afterRecord] : levels) {
          SCOPED_TRACE(qlt::FormatC("output %d level %g (member %d)", int(own), double(level), int(m)));
          ++rows;
          if (afterRecord) {
            // A record fired in between: the level after it is not taken for one the unit holds.
            for (const Probe& p : probes)
              if (p.own == own) {
                ASSERT_EQ(Set(p.dac, p.b), 0);
                (void)RefireAnalogOutput(static_cast<int>(p.dac));
              }
          }
          std::vector<std::optional<HeldLevel>> before;
          for (const CDevice* unit : reached) before.push_back(held(unit));
          const int status = SetAnalogOutputValue(static_cast<int>(own), level);
          // During a recording the level goes out through the units' reader threads, by the
          // call's end.
          for (CDevice* unit : order) {
            EXPECT_FALSE(unit->m_usb.StreamEnded());
          }
          if (idle != nullptr) {
            EXPECT_EQ(status, 14);
            EXPECT_NE(Traced().find("SetAnalogOutputValue: the " + idle->TraceName() + " at " +
                                    idle->m_usb.Place()->Text() + " records no channel and is not started: its output " +
                                    std::to_string(idle->m_firstDacIndex + static_cast<int>(own) + 1) + " does not play"),
                      std::string::npos);
            for (size_t u = 0; u < reached.size(); ++u) {
              const auto now = held(reached[u]);
              if (now && before[u]) {
                EXPECT_EQ(now->volts, before[u]->volts) << reached[u]->m_modelName << " took a refused level";
              }
            }
            continue;
          }
          ASSERT_EQ(status, 0) << Traced();
          for (const CDevice* unit : reached) {
            const auto now = held(unit);
            if (!now) continue;
            EXPECT_NEAR(now->volts, level, now->code) << unit->m_modelName;
          }
        }
      }
      EXPECT_EQ(Stop(), 0);
    }
  }
  EXPECT_GT(rows, 0u);
}

// The times of what the emulated unit last took for a list or a packet: its tick and tick
// counts, so that two records of the same numbers in other time units tell apart; empty when
// the unit shows none.
std::vector<double> TimesTaken(const EmulatedUnit& unit, size_t own, const DacRecordKind& kind) {
  std::vector<double> t;
  if (const auto* u = dynamic_cast<const qlt::emu::EmulatedQlt9xx*>(&unit)) {
    if (const auto p = u->LastFired())
      t = {double(p->clockDivider), double(p->pulseWidthTicks), double(p->intervalTicks), double(p->repeatDelayTicks),
           double(p->preTicks)};
  } else if (const auto* b = dynamic_cast<const qlt::emu::EmulatedBioUnit*>(&unit);
             b != nullptr && own == 0 && kind.name == "custom time-level pairs") {
    const auto lists = b->PointLists();
    if (!lists.empty() && lists.back().timed) {
      t.push_back(lists.back().tick5us);
      for (const auto& pair : lists.back().pairs) t.push_back(pair.first);
    }
  }
  return t;
}

// The record file's text with another time unit (field 19 of DAC_PARAMETERS).
std::string WithTimeUnit(const std::string& text, int unit) {
  const size_t line = text.find("DAC_PARAMETERS:");
  size_t at = line;
  for (int k = 0; k < 19; ++k) at = text.find(':', at) + 1;
  const size_t end = text.find(':', at);
  return text.substr(0, at) + std::to_string(unit) + text.substr(end);
}

// A record whose time unit alone changes during a recording (the same numbers in another
// unit) plays at the new unit's tick: a list or packet the unit holds is kept only when what
// goes on the wire is the same, so the fire uploads. Each row compares the times the unit took
// with those of the record set alone before a start.
TEST_F(OutputRoutesEndToEnd, OnlyTheTimeUnitChangedDuringARecordingIsUploaded) {
  size_t rows = 0;
  for (const Family& family : Families()) {
    if (family.units.size() > 1) continue;
    SCOPED_TRACE(family.units.back());
    const std::vector<Probe> probes = Probes(family);
    ASSERT_FALSE(HasFatalFailure());
    for (const Probe& p : probes) {
      // The times of B set alone.
      Open(family, m_members[0].first);
      ASSERT_FALSE(HasFatalFailure());
      Find();
      ASSERT_EQ(Set(p.dac, p.b), 0);
      ASSERT_EQ(Start(), 0) << Traced();
      ASSERT_EQ(RefireAnalogOutput(static_cast<int>(p.dac)), 0);
      ASSERT_EQ(Stop(), 0);
      const std::vector<double> expected = TimesTaken(*m_units[p.unitIndex], p.own, p.kind);
      if (expected.empty()) continue;
      for (int unit : {0, 1, 2, 3}) {
        const std::string a = WithTimeUnit(p.b, unit);
        if (a == p.b) continue;
        Open(family, m_members[0].first);
        ASSERT_FALSE(HasFatalFailure());
        Find();
        if (Set(p.dac, a) != 0) continue;  // a unit the output does not play, or past its limits
        SCOPED_TRACE(p.output + " " + p.kind.name + qlt::FormatC(", time unit %d then the record's own", unit));
        ++rows;
        ASSERT_EQ(Start(), 0) << Traced();
        ASSERT_EQ(Set(p.dac, p.b), 0);
        ASSERT_EQ(RefireAnalogOutput(static_cast<int>(p.dac)), 0);
        ASSERT_EQ(Stop(), 0);
        EXPECT_EQ(TimesTaken(*m_units[p.unitIndex], p.own, p.kind), expected);
        break;
      }
    }
  }
  EXPECT_GT(rows, 0u);
}

// The table units (recorders and the VX2 family) play the record set before a start: the first
// output, which the settings fire at the start, with the stream; after a stop, each start loads
// every output's table, and a fire during the next recording plays the table the output holds
// then, in table mode.
TEST_F(OutputRoutesEndToEnd, AfterAStopATableUnitPlaysTheRecordSetBeforeIt) {
  const std::string plain = api_read::AnalogMember(1000, "1", {1}, "1");
  size_t rows = 0;
  for (const char* name : {"QX-VX", "VU-RA-517", "Melvane 517", "QX-VX-SKEV", "VU-RA9", "VU-RA9-S"}) {
    SCOPED_TRACE(name);
    const Family family{{name}, {plain}};
    const std::vector<Probe> probes = Probes(family);
    ASSERT_FALSE(HasFatalFailure());
    for (const Probe& p : probes) {
      // The fields that count the table's entries (a step's times are held by the other tests).
      if (p.own > 1 || p.kind.name != "table" || p.field.name == "step time") continue;
      SCOPED_TRACE(p.output);
      ++rows;
      Open(family, plain);
      ASSERT_FALSE(HasFatalFailure());
      Find();
      ASSERT_EQ(Set(p.dac, p.b), 0);
      const auto* recorder = dynamic_cast<const qlt::emu::EmulatedRecorder*>(m_units[0].get());
      auto* vx2 = dynamic_cast<qlt::emu::EmulatedVX2*>(m_units[0].get());
      ASSERT_TRUE(recorder != nullptr || vx2 != nullptr);
      const int own = static_cast<int>(p.own);
      const auto fires = [&] { return recorder ? recorder->Fires(own) : vx2->Outputs().Output(own).fires; };
      // What the output plays after a fire: a held table of the record's entries, in table mode.
      const auto expectTable = [&] {
        EXPECT_FALSE(DaqSingleton->m_module.m_master->m_usb.StreamEnded());
        size_t entries = 0;
        if (recorder != nullptr) {
          const auto table = recorder->LoadedTable(own);
          ASSERT_TRUE(table.has_value());
          entries = std::min<size_t>(table->entries, table->points.size());
        } else {
          const auto state = vx2->Outputs().Output(own);
          EXPECT_EQ(state.mode, 4) << "table mode";
          EXPECT_TRUE(state.fired);
          entries = std::min<size_t>(state.table.entries, state.table.points.size());
        }
        ASSERT_EQ(p.expected.size(), 1u);
        EXPECT_EQ(static_cast<double>(entries), p.expected[0]);
      };
      ASSERT_EQ(Start(), 0) << Traced();
      if (own == 0) {
        // The settings fire the first output at the start: it plays with the stream, unasked.
        SCOPED_TRACE("the start");
        EXPECT_GT(fires(), 0u) << "output 1 does not start with the stream";
        expectTable();
      }
      ASSERT_EQ(Stop(), 0);
      ASSERT_EQ(Start(), 0) << Traced();
      const uint32_t before = fires();
      ASSERT_EQ(RefireAnalogOutput(static_cast<int>(p.dac)), 0);
      expectTable();
      EXPECT_GT(fires(), before);
      EXPECT_EQ(Stop(), 0);
    }
  }
  EXPECT_GT(rows, 0u);
}

// Every family whose outputs take bulk writes during a recording, by each call that writes
// them then: the fire of a record set during the recording (RefireAnalogOutput; each kind of
// each output, as a kind is a write route of its own: packet, list, block or table) and a level
// (SetAnalogOutputValue, on each output that holds one). A call runs fault-free first: 0, and
// the unit plays the new record or level; the bulk writes the call makes are counted. Then
// with its first, and its last, bulk write failed (and every later one): 31, no request
// reaches the unit after the failed write, and the unit plays what it held before; and with
// the unit pulled right before the call: 7. Calls that make no bulk write have no such rows.
TEST_F(OutputRoutesEndToEnd, AWriteDuringARecordingThatDoesNotGoOutIsTheCallsFailure) {
  enum class Fault { kNone, kFirstWrite, kLastWrite, kPulled };
  size_t faultRows = 0;
  for (const Family& family : Families()) {
    // A chain's units write as each does alone.
    if (family.units.size() > 1) continue;
    SCOPED_TRACE(family.units.back());
    const std::vector<Probe> probes = Probes(family);
    ASSERT_FALSE(HasFatalFailure());
    // Each kind once (the family's outputs write a kind by one route), a level once per output.
    std::vector<std::string> kinds, outputs;
    for (const Probe& p : probes) {
      const bool kindFirst = std::find(kinds.begin(), kinds.end(), p.kind.name) == kinds.end();
      const bool outputFirst = std::find(outputs.begin(), outputs.end(), p.output) == outputs.end();
      if (!kindFirst && !outputFirst) continue;
      for (bool level : {false, true}) {
        if (level ? !outputFirst || !p.constantLevel : !kindFirst) continue;
        size_t writes = 0;
        for (Fault fault : {Fault::kNone, Fault::kFirstWrite, Fault::kLastWrite, Fault::kPulled}) {
          if (fault != Fault::kNone && writes == 0) break;
          if (fault == Fault::kLastWrite && writes < 2) continue;
          SCOPED_TRACE(p.output + " " + p.kind.name + (level ? ", a level" : ", a fire") +
                       qlt::FormatC(", fault %d of %d writes", int(fault), int(writes)));
          Open(family, m_members[0].first);
          ASSERT_FALSE(HasFatalFailure());
          Find();
          EmulatedUnit& unit = *m_units.at(p.unitIndex);
          // The unit plays A, then B is set where the call is a fire.
          ASSERT_EQ(Set(p.dac, p.a), 0);
          ASSERT_EQ(Start(), 0) << Traced();
          ASSERT_EQ(RefireAnalogOutput(static_cast<int>(p.dac)), 0) << Traced();
          if (!level) {
            ASSERT_EQ(Set(p.dac, p.b), 0);
          }
          const DacChannelLimits& limits = DaqSingleton->m_module.m_syncOrder.at(p.unitIndex)->m_dacChannels[p.own].m_limits;
          const auto target = static_cast<float>(std::round((limits.m_minLevel + 0.7 * (limits.m_maxLevel - limits.m_minLevel)) * 100.0) / 100.0);
          const std::optional<HeldLevel> before = LevelOf(unit, p.own);
          const uint64_t attempts = unit.BulkOutAttempts();
          uint64_t failFrom = 0;
          if (fault == Fault::kFirstWrite || fault == Fault::kLastWrite) {
            const uint32_t nth = fault == Fault::kFirstWrite ? 1u : static_cast<uint32_t>(writes);
            unit.FailBulkOutFrom(nth);
            failFrom = attempts + nth;
          }
          if (fault == Fault::kPulled) unit.Unplug();
          const int status = level ? SetAnalogOutputValue(static_cast<int>(p.own), target)
                                   : RefireAnalogOutput(static_cast<int>(p.dac));
          if (fault == Fault::kNone) {
            writes = static_cast<size_t>(unit.BulkOutAttempts() - attempts);
            ASSERT_EQ(status, 0) << Traced();
          } else {
            ++faultRows;
            EXPECT_EQ(status, fault == Fault::kPulled ? 7 : 31) << Traced();
          }
          for (const qlt::emu::ControlRecord& r : unit.Requests())
            EXPECT_TRUE(failFrom == 0 || r.bulkOutBefore < failFrom)
                << qlt::FormatC("request 0x%02x after the failed write", unsigned(r.request));
          const bool took = fault == Fault::kNone;
          // A unit that left the bus plays nothing: what it holds says nothing of the call.
          if (fault == Fault::kPulled) {
            (void)Stop();
            continue;
          }
          if (level) {
            const std::optional<HeldLevel> now = LevelOf(unit, p.own);
            if (now && before) {
              EXPECT_NEAR(now->volts, took ? double(target) : before->volts, now->code / 2 + (took ? now->code : 0.0));
            }
          }
          (void)Stop();
          unit.FailBulkOutFrom(0);
          // A field the unit's decoder does not show tells no record from another.
          std::vector<double> played;
          if (level || !Decode(m_units, p.unitIndex, ModelAt(p.unitIndex), p, played)) continue;
          const std::vector<double>& expected = took ? p.expected : p.expectedA;
          ASSERT_EQ(played.size(), expected.size());
          for (size_t i = 0; i < played.size(); ++i) {
            EXPECT_LE(played[i], expected[i] + p.field.resolution / 2) << "use " << i;
            EXPECT_GT(played[i], expected[i] - p.field.resolution) << "use " << i;
          }
        }
      }
      kinds.push_back(p.kind.name);
      outputs.push_back(p.output);
    }
  }
  EXPECT_GT(faultRows, 0u);
}

}  // namespace output_routes

namespace output_routes {

// The emulated units an output test stands for every output family: the route families' units
// and the recorders' other models.
std::vector<std::pair<const char*, std::string>> OutputUnits() {
  std::vector<std::pair<const char*, std::string>> units;
  for (const Family& family : Families())
    if (family.units.size() == 1) units.emplace_back(family.units.front(), family.members.front());
  const std::string plain = api_read::AnalogMember(1000, "1", {1}, "1");
  for (const char* model : {"VU-RA-517", "Melvane 517", "VU-RA9-S"}) units.emplace_back(model, plain);
  return units;
}

// Every output that holds a level takes both ends of the range it reports and the levels just
// inside them, during a recording, and the unit holds each within a step of its code (the
// recorders' calibrated DACs within the levels their codes reach: a calibration gain above 1
// puts an end a few codes past the word, which goes out as its last code).
TEST_F(OutputRoutesEndToEnd, EveryOutputTakesBothEndsOfItsRangeAndHoldsThem) {
  size_t rows = 0;
  for (const auto& [model, member] : OutputUnits()) {
    SCOPED_TRACE(model);
    FindAlone(model, member);
    ASSERT_FALSE(HasFatalFailure());
    CDevice* unit = DaqSingleton->m_module.m_syncOrder.front();
    EmulatedUnit& emulated = *m_units.front();
    ASSERT_EQ(Start(), 0) << Traced();
    for (size_t own = 0; own < unit->m_dacChannels.size(); ++own) {
      if (!unit->DescribeDacOutput(own).constantLevel || !LevelOf(emulated, own)) continue;
      // The range as the host reads it: each end the bit pattern of a float.
      int highBits = 0, lowBits = 0;
      char units[16] = {};
      ASSERT_EQ(GetAnalogOutputVoltageRange(static_cast<unsigned>(own), &highBits, &lowBits, units, sizeof units), 0);
      float low = 0.0f, high = 0.0f;
      std::memcpy(&low, &lowBits, sizeof low);
      std::memcpy(&high, &highBits, sizeof high);
      const float inside = (high - low) / 3000.0f;
      for (const float level : {low, low + inside, high - inside, high}) {
        SCOPED_TRACE(qlt::FormatC("output %d level %.9g", static_cast<int>(own) + 1, static_cast<double>(level)));
        ++rows;
        ASSERT_EQ(SetAnalogOutputValue(static_cast<int>(own), level), 0) << Traced();
        EXPECT_FALSE(unit->m_usb.StreamEnded());
        const HeldLevel held = *LevelOf(emulated, own);
        double expected = level;
        const bool dac = own <= 1 && (dynamic_cast<const qlt::emu::EmulatedRecorder*>(&emulated) != nullptr ||
                                      dynamic_cast<const qlt::emu::EmulatedVX2*>(&emulated) != nullptr);
        if (dac) expected = std::clamp(expected, CalibratedVolts(emulated, own, 0), CalibratedVolts(emulated, own, 65535));
        EXPECT_NEAR(held.volts, expected, held.code);
      }
    }
    EXPECT_EQ(Stop(), 0);
  }
  EXPECT_GT(rows, 0u);
}

}  // namespace output_routes

namespace output_routes {

// The pattern output of a recorder: the byte its lines show at the end of what it played, and
// how often its table fired.
struct PatternPlayed {
  int lines;
  uint32_t fires;
};
PatternPlayed PatternOf(const EmulatedUnit& unit) {
  if (const auto* r = dynamic_cast<const qlt::emu::EmulatedRecorder*>(&unit)) return {r->DigitalLines(1e9), r->Fires(3)};
  const auto& outputs = dynamic_cast<const qlt::emu::EmulatedVX2&>(unit).Outputs();
  return {outputs.Word(3, 1e9) & 0xFF, outputs.Output(3).fires};
}

// Records that play as asked or are refused where they are set, a family's output each: the
// PR-610's time unit codes x a table of whole ticks (each plays at its tick, a code whose tick
// the fire's clock word cannot carry is refused), the QLT628's step counts, and the recorders'
// pattern output: a table plays on each fire, a constant byte shows on the lines as asked.
TEST_F(OutputRoutesEndToEnd, WhatAnOutputTakesItPlays) {
  const std::string plain = api_read::AnalogMember(1000, "1", {1}, "1");
  // PR-610: 2 ticks at 2.5 V, 3 at 0 V, 1 at 1 V, in ticks of the code (ms).
  const std::vector<std::pair<int, double>> codes = {{-1, 0}, {0, 0.1}, {1, 0.1}, {2, 0.1}, {3, 0.1},  {4, 1},
                                                     {5, 10}, {6, 0},   {7, 2},   {8, 5},   {9, 0}};
  for (const auto& [code, tickMs] : codes) {
    SCOPED_TRACE("PR-610 time unit " + std::to_string(code));
    FindAlone("PR-610", plain);
    ASSERT_FALSE(HasFatalFailure());
    const auto tick = [tickMs = tickMs](int n) { return qlt::FormatC("%.9g", n * (tickMs > 0 ? tickMs : 1.0) / 1000.0); };
    const std::string record = "DAC_CUSTOM_PARAMETERS:" + tick(2) + ":2.5:" + tick(3) + ":0:" + tick(1) +
                               ":1\nDAC_PARAMETERS:0:0:0:0:0:0:0.001:0:0:0:1:1:1:1:0.1:0.1:9:0:" +
                               std::to_string(code) + ":0\n";
    if (tickMs == 0) {
      EXPECT_EQ(Set(0, record), 11);
      const std::string why = code == 6 ? "table clock 400000 counts outside 1 to 65536 counts"
                                        : "time unit " + std::to_string(code) + " code outside 0 to 8 code";
      EXPECT_NE(Traced().find("PR-610 output 1: custom time-level pairs " + why), std::string::npos) << Traced();
      continue;
    }
    ASSERT_EQ(Set(0, record), 0) << Traced();
    ASSERT_EQ(Start(), 0);
    ASSERT_EQ(RefireAnalogOutput(0), 0);
    ASSERT_EQ(Stop(), 0);
    const auto& unit = dynamic_cast<const qlt::emu::EmulatedHsl610&>(*m_units.front());
    const auto entries = unit.PlayedEntries();
    ASSERT_EQ(entries.size(), 3u);
    const double asked[3] = {2, 3, 1};
    for (size_t j = 0; j < 3; ++j)
      EXPECT_NEAR(entries[j].ticks * unit.TickSeconds(), asked[j] * tickMs / 1000.0, tickMs / 1000.0) << j;
    // One pulse at the longest width the output takes at this code (its limit times the code's
    // factor, at most the 65535 ticks an entry holds).
    CDacChannelSettings probe;
    probe.m_limits = DaqSingleton->m_module.m_syncOrder.front()->m_dacChannels[0].m_limits;
    probe.m_timeUnit = code;
    const double longest = std::min(static_cast<double>(probe.m_limits.m_maxPulseWidth * probe.GetTimeUnitFactor()),
                                    65535 * tickMs / 1000.0);
    ASSERT_EQ(Set(0, qlt::FormatC("DAC_PARAMETERS:0:1:0:0:0:0:%.9g:0:0:0:1:1:1:1:0.1:0.1:1:0:%d:0\n", longest, code)), 0)
        << Traced();
    ASSERT_EQ(Start(), 0);
    ASSERT_EQ(RefireAnalogOutput(0), 0);
    ASSERT_EQ(Stop(), 0);
    const auto pulse = unit.PlayedEntries();
    ASSERT_FALSE(pulse.empty());
    EXPECT_NEAR(pulse.front().ticks * unit.TickSeconds(), longest, tickMs / 1000.0) << "longest";
  }

  // QLT628: a step record of a negative count would go out as a byte of one or two steps with
  // a step of the wrong sign; the count as asked is judged.
  for (const auto& [steps, interval] : std::vector<std::pair<int, const char*>>{{-1, "0.001"}, {-2, "0"}, {253, "0"}}) {
    SCOPED_TRACE(qlt::FormatC("QLT628 step record of %d steps, interval %s", steps, interval));
    FindAlone("QLT628", plain);
    ASSERT_FALSE(HasFatalFailure());
    const int status = Set(0, std::string("DAC_PARAMETERS:0:0:1:0:0:0:0.001:") + interval + ":0:0:" +
                                  std::to_string(steps) + ":1:1:1:0.1:0.1:4:0:0:0\n");
    EXPECT_EQ(status, steps < 0 ? 11 : 0) << Traced();
    if (steps < 0) {
      EXPECT_NE(Traced().find("stimulator group step count "), std::string::npos) << Traced();
    }
  }

  // The recorders' pattern output, found with settings whose start fires outputs 1 and 4.
  std::string firesPattern = plain;
  firesPattern.replace(firesPattern.find("END_HEADER\n"), 11, "END_HEADER\nSTART_MODE\t0\t-1\t10\t-10\t9\n");
  for (const char* model : {"QX-VX", "VU-RA-517", "Melvane 517", "QX-VX-SKEV"}) {
    SCOPED_TRACE(model);
    FindAlone(model, firesPattern);
    ASSERT_FALSE(HasFatalFailure());
    // A table set before the start plays with it.
    const std::string table = "DAC_CUSTOM_PARAMETERS:0.001:5:0.001:10\n"
                              "DAC_PARAMETERS:0:0:0:0:0:18:0.001:0:0:0:1:1:1:1:0.1:0.1:9:0:0:0\n";
    ASSERT_EQ(Set(3, table), 0) << Traced();
    ASSERT_EQ(Start(), 0) << Traced();
    EXPECT_EQ(PatternOf(*m_units.front()).fires, 1u) << "StartAcq";
    const auto settled = [] { EXPECT_FALSE(DaqSingleton->m_module.m_syncOrder.front()->m_usb.StreamEnded()); };
    // A constant byte, and the digital output's byte, show on the lines as asked.
    for (const int byte : {127, 0x12, 255}) {
      ASSERT_EQ(SetAnalogOutputValue(3, static_cast<float>(byte)), 0) << Traced();
      settled();
      EXPECT_EQ(PatternOf(*m_units.front()).lines, byte) << "constant byte";
      ASSERT_EQ(SetDigitalOutput(static_cast<unsigned>(byte ^ 0xFF)), 0) << Traced();
      settled();
      EXPECT_EQ(PatternOf(*m_units.front()).lines, byte ^ 0xFF) << "digital output";
    }
    // A table plays on each fire, and ends on its hold byte (0x12).
    ASSERT_EQ(Set(3, table), 0) << Traced();
    for (int fire = 0; fire < 2; ++fire) {
      const uint32_t before = PatternOf(*m_units.front()).fires;
      EXPECT_EQ(RefireAnalogOutput(3), 0) << Traced();
      settled();
      EXPECT_EQ(PatternOf(*m_units.front()).fires, before + 1) << "fire " << fire;
      EXPECT_EQ(PatternOf(*m_units.front()).lines, 0x12) << "fire " << fire;
    }
    // The stimulator plays no level before its train's fire (the level request is a constant
    // level's only), and its train on the fire.
    if (const auto* recorder = dynamic_cast<const qlt::emu::EmulatedRecorder*>(m_units.front().get())) {
      ASSERT_EQ(SetAnalogOutputValue(2, 0.0f), 0) << Traced();
      ASSERT_EQ(Set(2, "DAC_PARAMETERS:0:0.5:0:0:0:0:0.001:0.001:0:0:3:1:1:1:0.1:0.1:2:0:0:0\n"), 0) << Traced();
      settled();
      EXPECT_EQ(recorder->OutputWordAt(2, 1e9), 0) << "before the fire";
      const uint32_t before = recorder->Fires(2);
      EXPECT_EQ(RefireAnalogOutput(2), 0) << Traced();
      settled();
      EXPECT_EQ(recorder->Fires(2), before + 1);
    }
    EXPECT_EQ(Stop(), 0);
  }
}

}  // namespace output_routes
namespace output_routes {

// The table of docs/outputs.md's "Longest times" section: per row the models, the outputs (one
// number, or "first-last") and the four times' cells.
struct LongestRow {
  std::vector<std::string> models;
  size_t first = 0, last = 0;
  std::vector<std::string> times;
};
std::vector<LongestRow> DocumentedLongestTimes() {
  std::ifstream in(std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "docs" / "outputs.md");
  std::vector<LongestRow> rows;
  std::string line;
  bool inSection = false;
  const auto trim = [](std::string t) {
    t.erase(0, t.find_first_not_of(' '));
    t.erase(t.find_last_not_of(' ') + 1);
    return t;
  };
  while (std::getline(in, line)) {
    if (line.rfind("## ", 0) == 0) inSection = line == "## Longest times";
    if (!inSection || line.rfind("| ", 0) != 0 || line.rfind("| unit", 0) == 0) continue;
    std::vector<std::string> cells;
    std::stringstream cellsIn(line.substr(1));
    for (std::string cell; std::getline(cellsIn, cell, '|');) cells.push_back(trim(cell));
    if (cells.size() < 6) continue;
    LongestRow row;
    std::stringstream models(cells[0]);
    for (std::string m; std::getline(models, m, ',');) row.models.push_back(trim(m));
    const size_t dash = cells[1].find('-');
    row.first = std::stoul(cells[1]);
    row.last = dash == std::string::npos ? row.first : std::stoul(cells[1].substr(dash + 1));
    row.times.assign(cells.begin() + 2, cells.begin() + 6);
    rows.push_back(row);
  }
  return rows;
}

// docs/outputs.md's longest times are every output's own limits: each row's width and interval,
// Pulse width, pre time and repeat delay at time unit 0, and a row for every output.
TEST_F(OutputRoutesEndToEnd, DocumentedLongestTimesAreTheOutputsLimits) {
  const std::vector<LongestRow> rows = DocumentedLongestTimes();
  ASSERT_FALSE(rows.empty());
  for (const auto& [model, member] : OutputUnits()) {
    SCOPED_TRACE(model);
    FindAlone(model, member);
    ASSERT_FALSE(HasFatalFailure());
    const CDevice* unit = DaqSingleton->m_module.m_syncOrder.front();
    for (size_t own = 0; own < unit->m_dacChannels.size(); ++own) {
      SCOPED_TRACE("output " + std::to_string(own + 1));
      const auto row = std::find_if(rows.begin(), rows.end(), [&](const LongestRow& r) {
        return std::find(r.models.begin(), r.models.end(), model) != r.models.end() && r.first <= own + 1 &&
               own + 1 <= r.last;
      });
      ASSERT_NE(row, rows.end()) << "no row";
      const DacChannelLimits& l = unit->m_dacChannels[own].m_limits;
      const float times[4] = {l.m_maxWidth, l.m_maxPulseWidth, l.m_maxPreTime, l.m_maxRepeatDelay};
      for (size_t k = 0; k < 4; ++k) EXPECT_EQ(row->times[k], qlt::FormatC("%g s", static_cast<double>(times[k]))) << k;
    }
  }
}

}  // namespace output_routes
