// The high-speed recorder's outputs and firmware update through the C API against the emulated
// unit: every output plays onto its read-back channel; a unit in firmware-download mode is
// flashed by a stand-in dfu-util and comes back as its model; a peripheral controller older
// than its image gets the image uploaded and programmed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "devices/EmulatedApiSupport.h"
#include "emulator/Registry.h"
#include "emulator/vx2/EmulatedVX2.h"
#include "platform/Clock.h"
#include "platform/Process.h"
#include "platform/ui/ScriptedUi.h"
#include "qltBase/channels/BiquadFilter.h"
#include "qltBase/core/USB.h"
#include "qltDAQ.h"
#include "util/Status.h"
#include "util/Text.h"

namespace {

namespace fs = std::filesystem;
using qlt::emu::EmulatedVX2;

// Runs the test in a working directory of its own (the simulator files and firmware images
// are looked up there).
class VX2OutputsEndToEnd : public api_read::EmulatedApiTest {
 protected:
  void SetUp() override {
    EmulatedApiTest::SetUp();
    m_work = fs::temp_directory_path() / ("vx2e2e" + std::to_string(::getpid()) + "_" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(m_work / "sim_files");
    fs::create_directories(m_work / "firmware");
    m_previous = fs::current_path();
    fs::current_path(m_work);
  }
  void TearDown() override {
    EmulatedApiTest::TearDown();
    qlt::platform::SetProcessRunner(nullptr);
    qlt::ui::SetUi(nullptr);
    fs::current_path(m_previous);
    fs::remove_all(m_work);
  }
  std::string Record(int dac, const std::string& fields) {
    const fs::path path = m_work / ("output" + std::to_string(dac) + ".txt");
    std::ofstream(path) << "DAC_PARAMETERS:" << fields << "\n";
    return path.string();
  }
  void WriteFile(const fs::path& path, const std::vector<uint32_t>& words) {
    std::ofstream f(path, std::ios::binary);
    for (uint32_t w : words) {
      const uint8_t b[4] = {uint8_t(w), uint8_t(w >> 8), uint8_t(w >> 16), uint8_t(w >> 24)};
      f.write(reinterpret_cast<const char*>(b), 4);
    }
  }
  int Find(std::string* name = nullptr) {
    int model = 0;
    char text[96] = {}, instance[32] = {};
    EXPECT_EQ(FindHardware(&model, text, sizeof text, instance, sizeof instance), 0);
    if (name != nullptr) *name = text;
    return model;
  }
  fs::path m_work, m_previous;
};

TEST_F(VX2OutputsEndToEnd, EveryOutputPlaysOntoItsReadBack) {
  auto unit = AddByName<EmulatedVX2>("QX-VX-SKEV");
  ASSERT_NE(unit, nullptr);
  // The simulator file: 1000 samples per second, sample i the word 32768 + 100 i (0.0488 i mV).
  std::vector<uint32_t> sim(32, 0);
  sim[0] = 1000;
  sim[2] = 200;
  for (uint32_t i = 0; i < 200; ++i) sim.push_back(32768 + 100 * i);
  WriteFile(m_work / "sim_files" / "beat.qltsim", sim);

  ASSERT_TRUE(OpenQueltDevice(nullptr));
  const std::string member = "SPEED 1000\nANALOG_CH_USED 1\nDAC_CHANNELS_USED 111111\nDIN_CHANNELS_USED 0\n"
                             "NUM_CHANNELS 7\nEND_HEADER\nEND_ACQUISITION_SETTINGS\n";
  ASSERT_EQ(LoadConfiguration(Archive(member).c_str()), 0);
  ASSERT_EQ(Find(), 47);
  // Fields: delay, amplitude, stop amplitude, initial, off, hold, width, interval, frequency,
  // repeat delay, pulses, trains, duration, three step sizes, type, options, time unit,
  // biphasic, label.
  // S1: one 2.5 V pulse of 5 ms after 10 ms.
  ASSERT_EQ(SetAnalogOutputSequence(0, Record(0, "0.01:2.5:0:0:0:0:0.005:0.01:0:0:1:1:1:1:0.1:0.1:1:0:0:0").c_str()), 0);
  // S2: 1.5 V, set at the start.
  ASSERT_EQ(SetAnalogOutputSequence(1, Record(1, "0:1.5:0:0:0:0:1:0:0:0:1:1:1:1:0.1:0.1:3:0:0:0").c_str()), 0);
  // HVS: two 5 mA pulses of 4 ms, 6 ms apart, after 2 ms.
  ASSERT_EQ(SetAnalogOutputSequence(2, Record(2, "0.002:5:0:0:0:0:0.004:0.006:0:0:2:1:1:1:0.1:0.1:2:0:0:0").c_str()), 0);
  // Digital pattern: 0x5A.
  ASSERT_EQ(SetAnalogOutputSequence(3, Record(3, "0:90:0:0:0:0:1:0:0:0:1:1:1:1:0.1:0.1:3:0:0:0").c_str()), 0);
  // Simulator: the samples from 62.5 ms for 31.25 ms, once.
  ASSERT_EQ(SetAnalogOutputSequence(4, Record(4, "0.0625:0:0:0:0:0:0.03125:0:0:0:1:1:1:1:0.1:0.1:17:0:0:0:beat").c_str()), 0);
  // Audio: a 1000 Hz tone.
  ASSERT_EQ(SetAnalogOutputSequence(5, Record(5, "0:30:0:0:0:0:0.5:0:1000:0:1:1:1:1:0.1:0.1:16:1:0:0").c_str()), 0);

  ASSERT_EQ(StartAcq(100), 0);
  // Input 1 records "Spirometer": the unit's signal through the mode's low-pass of 10 (the
  // normalised cutoff 10 / (2 rate)) at 1000 scans a second.
  BiquadFilter spirometer;
  DesignLowHighPass(spirometer, 10.0 / (2.0 * 1000.0), 1000.0, 0, 0);
  std::vector<float> v = api_read::ReadPushedScans(*unit, 20, 7);
  for (int s = 0; s < 20; ++s) {
    const float* scan = &v[size_t(7 * s)];
    ASSERT_NEAR(scan[0], spirometer.Step(unit->InputValue(0, s / 1000.0)), 0.001) << s;
    ASSERT_NEAR(scan[1], s >= 10 && s < 15 ? 2.5 : 0.0, 0.002) << s;  // S1 starts with the stream
    ASSERT_NEAR(scan[2], 1.5, 0.002) << s;  // S2's constant goes out with the set-up
    ASSERT_NEAR(scan[3], 0.0, 1e-6) << s;   // no current
    ASSERT_EQ(scan[6], 0.0f) << s;          // silent
  }
  for (int dac = 0; dac < 6; ++dac) ASSERT_EQ(RefireAnalogOutput(dac), 0) << dac;
  EXPECT_EQ(unit->Outputs().TableErrors(), 0u);
  v = api_read::ReadPushedScans(*unit, 100, 7);
  for (int s = 0; s < 100; ++s) {
    SCOPED_TRACE(s);
    const float* scan = &v[size_t(7 * s)];
    ASSERT_NEAR(scan[0], spirometer.Step(unit->InputValue(0, (20 + s) / 1000.0)), 0.001);
    ASSERT_NEAR(scan[1], s >= 10 && s < 15 ? 2.5 : 0.0, 0.002);
    ASSERT_NEAR(scan[2], 1.5, 0.002);
    const bool current = (s >= 2 && s < 6) || (s >= 12 && s < 16);
    ASSERT_NEAR(scan[3], current ? 5.0 : 0.0, 1e-4);
    ASSERT_EQ(scan[4], 90.0f);
    const double simWord = s < 31 ? 32768 + 100 * (62 + s) : 32768;
    ASSERT_NEAR(scan[5], simWord * 32.0 / 65535.0 - 16.0, 1e-3);
    ASSERT_EQ(scan[6], 1000.0f);
  }
  ASSERT_EQ(StopAcq(), 0);
}

// On an emulated bus the download reaches the emulated unit only: no program runs (a dfu-util
// run would act on the machine's real bus), and the emulated unit takes the image and comes
// back as its model.
TEST_F(VX2OutputsEndToEnd, UnitInDownloadModeIsFlashedOnTheEmulatedBusOnly) {
  auto unit = AddByName<EmulatedVX2>("VU-RA9 DFU");
  ASSERT_NE(unit, nullptr);
  std::ofstream(m_work / "firmware" / "JQ9_USBuC_V18.bin", std::ios::binary) << std::string(4096, '\x42');
  std::vector<std::vector<std::string>> runs;
  qlt::platform::SetProcessRunner([&](const std::vector<std::string>& argv, uint32_t) {
    runs.push_back(argv);
    return qlt::platform::ProcessResult{};
  });
  ASSERT_TRUE(OpenQueltDevice(nullptr));
  ASSERT_EQ(LoadConfiguration(Archive("SPEED 1000\nANALOG_CH_USED 1\nNUM_CHANNELS 1\nEND_HEADER\nEND_ACQUISITION_SETTINGS\n").c_str()), 0);
  std::string name;
  EXPECT_EQ(Find(&name), 48);
  EXPECT_EQ(name, "VU-RA9 & ");
  EXPECT_TRUE(runs.empty());
  EXPECT_EQ(unit->FirmwareImagesTaken(), 1u);
  EXPECT_EQ(unit->ProductId(), EmulatedVX2::kRa9);  // the new firmware starts the unit as itself
}

// A unit the search flashes out of firmware-download mode comes back at a new place as its
// model, and the search keeps that place: the first start after the search records, the unit
// alone and behind another unit, which records as well. Before, the start asked the bus for
// the download-mode unit's old place and returned 7 for the whole chain.
TEST_F(VX2OutputsEndToEnd, AUnitFlashedByTheSearchRecordsAtTheFirstStart) {
  struct Flashed {
    const char* name;
    const char* image;
    int model;
    int inputs;
  };
  const Flashed units[] = {{"QX-VX-SKEV DFU", "VX2_USBuC_V18.bin", 47, 18},
                           {"VU-RA9 DFU", "JQ9_USBuC_V18.bin", 48, 7},
                           {"VU-RA9-S DFU", "JQ9S_USBuC_V18.bin", 49, 7}};
  for (const Flashed& f : units) {
    for (const bool behindQlt918 : {false, true}) {
      SCOPED_TRACE(std::string(f.name) + (behindQlt918 ? " behind a QLT918" : " alone"));
      TearDown();
      SetUp();
      std::vector<std::shared_ptr<qlt::emu::EmulatedUnit>> onBus;
      if (behindQlt918) onBus.push_back(AddByName<qlt::emu::EmulatedUnit>("QLT918"));
      auto unit = AddByName<EmulatedVX2>(f.name);
      ASSERT_TRUE(unit && onBus.size() == (behindQlt918 ? 1u : 0u) && (onBus.empty() || onBus[0]));
      onBus.push_back(unit);
      std::ofstream(m_work / "firmware" / f.image, std::ios::binary) << std::string(4096, '\x42');
      ASSERT_TRUE(OpenQueltDevice(nullptr));
      const int model = Find();
      ASSERT_EQ(unit->FirmwareImagesTaken(), 1u);
      // The head is the unit reported; the first input of each unit records.
      if (behindQlt918)
        ASSERT_TRUE(model == 12 || model == f.model) << model;
      else
        ASSERT_EQ(model, f.model);
      const int headInputs = model == 12 ? 8 : f.inputs;
      const std::string used = behindQlt918 ? "1" + std::string(size_t(headInputs - 1), '0') + "1" : "1";
      const int perScan = int(onBus.size());
      ASSERT_EQ(LoadConfiguration(Archive("SPEED 1000\nANALOG_CH_USED " + used + "\nNUM_CHANNELS " +
                                          std::to_string(f.inputs + (behindQlt918 ? 8 : 0)) +
                                          "\nEND_HEADER\nEND_ACQUISITION_SETTINGS\n")
                                      .c_str()),
                0);
      ASSERT_EQ(StartAcq(100), 0);
      for (const auto& u : onBus) EXPECT_TRUE(u->Streaming());
      api_read::PushAndRead(onBus, 50, perScan);
      EXPECT_EQ(StopAcq(), 0);
    }
  }
}

TEST_F(VX2OutputsEndToEnd, OlderPeripheralControllerGetsItsImage) {
  auto unit = AddByName<EmulatedVX2>("QX-VX-SKEV");
  ASSERT_NE(unit, nullptr);
  unit->SetStatusByte(6, 12);  // peripheral controller older than the image (14)
  std::string image(3000, '\0');
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 13);
  std::ofstream(m_work / "firmware" / "VX2_PERuC_V14.bin", std::ios::binary) << image;
  auto ui = std::make_shared<qlt::ui::ScriptedUi>();
  ui->QueueAnswer(qlt::ui::Answer::kYes);
  qlt::ui::SetUi(ui);
  ASSERT_TRUE(OpenQueltDevice(nullptr));
  ASSERT_EQ(LoadConfiguration(Archive("SPEED 1000\nANALOG_CH_USED 1\nNUM_CHANNELS 1\nEND_HEADER\nEND_ACQUISITION_SETTINGS\n").c_str()), 0);
  EXPECT_EQ(Find(), 47);
  EXPECT_EQ(unit->M451().ProgramCount(), 1u);
  const std::vector<uint8_t> programmed = unit->M451().ProgrammedImage();
  EXPECT_EQ(std::string(programmed.begin(), programmed.end()), image);
  EXPECT_GE(unit->Restarts(), 1u);  // main controller 18: the unit is restarted
}

}  // namespace

namespace {

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// What the high-speed recorder's wire cannot carry is refused where it is set, with its status
// and a trace line, and the output keeps its record: a level on an output with no constant
// level (6), tables longer than the unit's 2048 entries, tone times beyond the header's 16-bit
// ms, tone frequencies it does not play, simulator segments beyond the 16383 samples a 16-bit
// byte count announces, and simulator files that give no segment (11). Before, each returned 0
// and the unit played something else: the level ended the output's waveform, tables and
// segments were cut, times and frequencies saturated.
TEST_F(VX2OutputsEndToEnd, WhatTheWireCannotCarryIsRefused) {
  auto unit = AddByName<EmulatedVX2>("QX-VX-SKEV");
  ASSERT_NE(unit, nullptr);
  // Simulator files: 25 s at 1000 samples a second; a declared count of 0; a rate of 0; a
  // header and no samples.
  const auto simFile = [this](const char* name, uint32_t rate, uint32_t count, size_t samples) {
    std::vector<uint32_t> words(32, 0);
    words[0] = rate;
    words[2] = count;
    words.resize(32 + samples, 32768);
    WriteFile(m_work / "sim_files" / (std::string(name) + ".qltsim"), words);
  };
  simFile("long", 1000, 25000, 25000);
  simFile("nocount", 1000, 0, 100);
  simFile("norate", 0, 100, 100);
  simFile("empty", 1000, 100, 0);
  const fs::path trace = m_work / "trace.txt";
  ASSERT_TRUE(OpenQueltDevice(trace.string().c_str()));
  const std::string member = "SPEED 1000\nANALOG_CH_USED 1\nDAC_CHANNELS_USED 111111\nDIN_CHANNELS_USED 0\n"
                             "NUM_CHANNELS 7\nEND_HEADER\nEND_ACQUISITION_SETTINGS\n";
  ASSERT_EQ(LoadConfiguration(Archive(member).c_str()), 0);
  ASSERT_EQ(Find(), 47);
  for (int dac : {2, 4, 5}) {
    SCOPED_TRACE(dac);
    EXPECT_EQ(SetAnalogOutputValue(dac, 0.0f), 6);
    EXPECT_NE(ReadText(trace).find(qlt::FormatC(" output %d has no constant-level mode; level refused", dac + 1)),
              std::string::npos);
  }
  struct Case {
    const char* what;
    int dac;
    const char* fields;
    const char* traced;
  };
  const Case cases[] = {
      {"S1 train of 3000 pulses", 0, "0:1:1:0:0:0:0.001:0.001:0:0:3000:1:1:1:0.1:0.1:2:0:0:0",
       "output 1: table pulses 3000 pulses outside 0 to 2048 pulses"},
      {"HVS train of 3000 pulses", 2, "0:1:0:0:0:0:0.001:0.001:0:0:3000:1:1:1:0.1:0.1:2:0:0:0",
       "output 3: table pulses 3000 pulses outside 0 to 2048 pulses"},
      {"S1 train of -3 pulses", 0, "0:1:1:0:0:0:0.001:0.001:0:0:-3:1:1:1:0.1:0.1:2:0:0:0",
       "output 1: table pulses -3 pulses outside 0 to 2048 pulses"},
      {"HVS step of -2 steps", 2, "0:1:2:0:0:0:0.001:0.001:0:0:-2:1:1:1:0.1:0.1:4:0:0:0",
       "output 3: table pulses -2 pulses outside 0 to 2048 pulses"},
      {"tone after 70 s", 5, "70:30:0:0:0:0:0.5:0:1000:0:1:1:1:1:0.1:0.1:16:1:0:0",
       "output 6: tone start delay 70000 ms outside 0 to 65535 ms"},
      {"tone of 70000 Hz", 5, "0:30:0:0:0:0:0.5:0:70000:0:1:1:1:1:0.1:0.1:16:1:0:0",
       "output 6: tone frequency 70000 Hz outside 100 to 65500 Hz"},
      {"tone of 0 Hz", 5, "0:30:0:0:0:0:0.5:0:0:0:1:1:1:1:0.1:0.1:16:1:0:0",
       "output 6: tone frequency 0 Hz outside 100 to 65500 Hz"},
      {"simulator segment of 20 s", 4, "0:0:0:0:0:0:20:0:0:0:1:1:1:1:0.1:0.1:17:0:0:0:long",
       "output 5: simulator segment 20000 samples outside 1 to 16383 samples"},
      {"simulator file declaring no samples", 4, "0:0:0:0:0:0:0.05:0:0:0:1:1:1:1:0.1:0.1:17:0:0:0:nocount",
       "output 5: simulator segment 0 samples outside 1 to 16383 samples"},
      {"simulator file of rate 0", 4, "0:0:0:0:0:0:0.05:0:0:0:1:1:1:1:0.1:0.1:17:0:0:0:norate",
       "output 5: simulator segment 0 samples outside 1 to 16383 samples"},
      {"simulator file of no samples", 4, "0:0:0:0:0:0:0.05:0:0:0:1:1:1:1:0.1:0.1:17:0:0:0:empty",
       "output 5: simulator segment 0 samples outside 1 to 16383 samples"},
      // The run request carries the passes in 16 bits.
      {"simulator run of 65536 passes", 4, "0:0:0:0:0:0:0.05:0:0:0:1:65536:1:1:0.1:0.1:17:0:0:0:long",
       "output 5: simulator repeat 65536 times outside 0 to 65535 times"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(SetAnalogOutputSequence(c.dac, Record(c.dac, c.fields).c_str()), 11);
    EXPECT_NE(ReadText(trace).find(std::string(c.traced) + "; record refused\n"), std::string::npos) << ReadText(trace);
  }
  // At the ends of the fields the records are taken and go out as asked.
  ASSERT_EQ(SetAnalogOutputSequence(5, Record(5, "65.535:30:0:0:0:0:0.5:0:65500:0:1:1:1:1:0.1:0.1:16:1:0:0").c_str()), 0);
  ASSERT_EQ(SetAnalogOutputSequence(4, Record(4, "0:0:0:0:0:0:16.3835:0:0:0:1:65535:1:1:0.1:0.1:17:0:0:0:long").c_str()), 0);
  ASSERT_EQ(StartAcq(100), 0);
  ASSERT_EQ(RefireAnalogOutput(5), 0);
  ASSERT_EQ(RefireAnalogOutput(4), 0);
  EXPECT_EQ(unit->Outputs().TableErrors(), 0u);
  EXPECT_EQ(unit->Outputs().Output(4).samples.size(), 16383u);
  EXPECT_EQ(unit->Outputs().Output(4).simRepeats, 65535);
  EXPECT_EQ(unit->Outputs().Output(5).frequency, 65500);
  ASSERT_EQ(StopAcq(), 0);
}

// Simulator segments of 4, 8 and 12 s, each set and fired during a recording: the send's pauses
// (20 ms after its begin request and after every 512-byte chunk, 10 ms after its end request)
// count toward the call's deadline, not against its second, so the fire gives 0 and the unit
// holds the whole segment. The unit's reads stalled from its second chunk on: 31 within a second
// past the segment's pauses, and no chunk goes out after the call.
TEST_F(VX2OutputsEndToEnd, ASimulatorSegmentOfAnyLengthIsFiredWholeDuringARecording) {
  auto unit = AddByName<EmulatedVX2>("QX-VX-SKEV");
  ASSERT_NE(unit, nullptr);
  unit->SetPacing(qlt::emu::StreamPacing::kPaced);
  std::vector<uint32_t> sim(32, 0);
  sim[0] = 1000;
  sim[2] = 13000;
  for (uint32_t i = 0; i < 13000; ++i) sim.push_back(32768 + i);
  WriteFile(m_work / "sim_files" / "long.qltsim", sim);
  ASSERT_TRUE(OpenQueltDevice(nullptr));
  const std::string member = "SPEED 1000\nANALOG_CH_USED 1\nDAC_CHANNELS_USED 111111\nDIN_CHANNELS_USED 0\n"
                             "NUM_CHANNELS 7\nEND_HEADER\nEND_ACQUISITION_SETTINGS\n";
  ASSERT_EQ(LoadConfiguration(Archive(member).c_str()), 0);
  ASSERT_EQ(Find(), 47);
  ASSERT_EQ(StartAcq(100), 0);
  const auto segment = [&](int seconds, int from) {
    return qlt::FormatC("%d:0:0:0:0:0:%d:0:0:0:1:1:1:1:0.1:0.1:17:0:0:0:long", from, seconds);
  };
  for (const int seconds : {4, 8, 12}) {
    SCOPED_TRACE(qlt::FormatC("%d s", seconds));
    ASSERT_EQ(SetAnalogOutputSequence(4, Record(4, segment(seconds, 0)).c_str()), 0);
    m_clock.clock().Advance(100000);
    EXPECT_EQ(RefireAnalogOutput(4), 0);
    EXPECT_EQ(unit->Outputs().TableErrors(), 0u);
    EXPECT_EQ(unit->Outputs().Output(4).samples.size(), size_t(seconds) * 1000) << "the unit holds the whole segment";
  }
  // The stall: a new segment of 8 s (from 1 s on) that the unit's reader no longer takes.
  const uint64_t chunks = (8000 * 4 + 511) / 512;
  const uint64_t pausesUs = (20 + 20 * chunks + 10) * 1000;
  ASSERT_EQ(SetAnalogOutputSequence(4, Record(4, segment(8, 1)).c_str()), 0);
  m_clock.clock().Advance(100000);
  const size_t took = unit->BulkOut().size();
  unit->StallReadsAfterBulkOut(2, 3000000);
  const uint64_t start = m_clock.clock().NowUs();
  EXPECT_EQ(RefireAnalogOutput(4), qlt::kBulkWriteFailed);
  EXPECT_LE(m_clock.clock().NowUs() - start, pausesUs + CUSB::kQueuedWriteWaitMs * 1000 +
                                                 2 * qlt::platform::VirtualClock::kWaitStepUs);
  const size_t sent = unit->BulkOut().size();
  EXPECT_LT(sent, took + chunks);
  m_clock.clock().Advance(4000000);
  EXPECT_EQ(unit->BulkOut().size(), sent) << "no chunk goes out after the call";
  (void)StopAcq();
}

// A fire of a new record whose send the unit does not take whole (its reads stall 3 s: 31; its
// table end refused: 9), then a refire: the unit holds the new record's table, segment or tone
// and plays it, on every output that carries one, on every model of the family, alone and last
// in a chain of four. Before, the refire sent only the fire, as if the unit held the record,
// and the unit played the old one.
TEST_F(VX2OutputsEndToEnd, ARefireAfterAFailedTableSendSendsItWhole) {
  std::vector<uint32_t> sim(32, 0);
  sim[0] = 1000;
  sim[2] = 200;
  for (uint32_t i = 0; i < 200; ++i) sim.push_back(32768 + 100 * i);
  WriteFile(m_work / "sim_files" / "beat.qltsim", sim);
  struct Output {
    int output;
    const char* first;   // the record the unit holds before
    const char* second;  // the record whose send fails
  };
  // S1 and S2: one pulse, then three; HVS: two pulses, then three of another current; the
  // simulator: two segments of the file; tones of frequencies the unit plays from a table of one
  // period.
  const char* const onePulse = "0.01:2.5:0:0:0:0:0.005:0.01:0:0:1:1:1:1:0.1:0.1:1:0:0:0";
  const char* const threePulses = "0.002:1.5:0:0:0:0:0.003:0.006:0:0:3:1:1:1:0.1:0.1:1:0:0:0";
  const Output outputs[] = {
      {0, onePulse, threePulses},
      {1, onePulse, threePulses},
      {2, "0.002:5:0:0:0:0:0.004:0.006:0:0:2:1:1:1:0.1:0.1:2:0:0:0",
       "0.002:2:0:0:0:0:0.002:0.006:0:0:3:1:1:1:0.1:0.1:2:0:0:0"},
      {4, "0.0625:0:0:0:0:0:0.03125:0:0:0:1:1:1:1:0.1:0.1:17:0:0:0:beat",
       "0.01:0:0:0:0:0:0.05:0:0:0:1:1:1:1:0.1:0.1:17:0:0:0:beat"},
      {5, "0:30:0:0:0:0:0.5:0:7000:0:1:1:1:1:0.1:0.1:16:1:0:0", "0:30:0:0:0:0:0.5:0:9000:0:1:1:1:1:0.1:0.1:16:1:0:0"},
  };
  // What an output holds: its table (S1, S2: code and ticks; HVS: entries), its samples
  // (simulator, tone) and the header's entry count and amplitude word.
  const auto held = [](const EmulatedVX2& unit, int output) {
    const qlt::emu::EmulatedVX2Outputs::State s = unit.Outputs().Output(output);
    return std::make_tuple(s.table.points, s.table.pulses, s.table.entries, s.samples, s.amplitudeWord);
  };
  // The family's models and their outputs: S1, S2, then HVS, pattern, simulator and audio.
  const std::pair<const char*, int> models[] = {{"QX-VX-SKEV", 6}, {"VU-RA9-S", 3}, {"VU-RA9", 2}};
  for (const auto& [model, outputCount] : models) {
    for (const bool chained : {false, true}) {
      std::vector<const char*> names = {model};
      if (chained) names.insert(names.begin(), {"QLT918", "QLT610", "QX-VX"});
      SCOPED_TRACE(std::string(model) + (chained ? " last in a chain of four" : " alone"));
      EmulatedApiTest::TearDown();
      m_bus = std::make_shared<qlt::emu::EmulatedBus>();
      std::vector<std::shared_ptr<qlt::emu::EmulatedUnit>> units;
      for (const char* n : names) {
        units.push_back(qlt::emu::MakeUnit(n));
        ASSERT_NE(units.back(), nullptr) << n;
        units.back()->SetPacing(qlt::emu::StreamPacing::kPaced);
        m_bus->Add(units.back());
      }
      qlt::usb::SetBackend(m_bus);
      auto unit = std::dynamic_pointer_cast<EmulatedVX2>(units.back());
      ASSERT_NE(unit, nullptr);
      ASSERT_TRUE(OpenQueltDevice(nullptr));
      Find();
      int analog = 0, dacs = 0, digIn = 0, digOut = 0;
      ASSERT_EQ(GetNumChannels(&analog, &dacs, &digIn, &digOut), 0);
      ASSERT_GE(dacs, outputCount);
      const int first = dacs - outputCount;  // the unit's outputs come last
      const std::string member =
          api_read::AnalogMember(1000, std::string(size_t(analog), '1'), std::vector<int>(size_t(analog), 1));
      ASSERT_EQ(LoadConfiguration(Archive(member).c_str()), 0);
      Find();
      ASSERT_EQ(StartAcq(500), 0);
      for (const Output& o : outputs) {
        if (o.output >= outputCount) continue;
        const unsigned dac = unsigned(first + o.output);
        for (const bool stall : {true, false}) {
          SCOPED_TRACE(qlt::FormatC("output %d, %s", o.output, stall ? "reads stalled 3 s" : "table end refused"));
          // What the unit holds once the second record went out whole.
          ASSERT_EQ(SetAnalogOutputSequence(dac, Record(o.output, o.second).c_str()), 0);
          ASSERT_EQ(RefireAnalogOutput(int(dac)), 0);
          const auto wanted = held(*unit, o.output);
          ASSERT_EQ(SetAnalogOutputSequence(dac, Record(o.output, o.first).c_str()), 0);
          ASSERT_EQ(RefireAnalogOutput(int(dac)), 0);
          ASSERT_NE(held(*unit, o.output), wanted);

          ASSERT_EQ(SetAnalogOutputSequence(dac, Record(o.output, o.second).c_str()), 0);
          m_clock.clock().Advance(100000);
          ASSERT_TRUE(api_read::ReadersCaughtUp(units));
          if (stall)
            ASSERT_TRUE(api_read::StallReads(*unit));
          else
            unit->FaultRequest('D', qlt::emu::ControlFault::kFail);
          const uint64_t before = m_clock.clock().NowUs();
          EXPECT_EQ(RefireAnalogOutput(int(dac)), stall ? qlt::kBulkWriteFailed : qlt::kRequestFailed);
          EXPECT_NE(held(*unit, o.output), wanted) << "the unit did not take the table";
          if (stall) {
            m_clock.clock().Advance(3000000 - std::min<uint64_t>(m_clock.clock().NowUs() - before, 3000000));
            unit->SetSilent(false);
          }
          unit->ClearControlFaults();
          m_clock.clock().Advance(100000);
          ASSERT_TRUE(api_read::ReadersCaughtUp(units));

          const uint32_t fires = unit->Outputs().Output(o.output).fires;
          EXPECT_EQ(RefireAnalogOutput(int(dac)), 0);
          EXPECT_EQ(held(*unit, o.output), wanted) << "the refire sent the record whole";
          EXPECT_GT(unit->Outputs().Output(o.output).fires, fires) << "and fired it";
        }
      }
      EXPECT_EQ(StopAcq(), 0);
    }
  }
}

}  // namespace
