// SetDigitalOutput through the C API on every emulated family: the digital outputs
// GetNumChannels gives, and whether the word reaches the unit during a recording. The two differ
// on some families, as the header says: the Quelt Talvo gives 16 digital outputs and is sent
// nothing; the QLT610, QLT610Z, QX-610F, VU-RA9 and VU-RA9-S give none and take the word.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "config/SettingsTestSupport.h"
#include "devices/EmulatedApiSupport.h"
#include "emulator/EmulatedBus.h"
#include "emulator/EmulatedUnit.h"
#include "emulator/Registry.h"
#include "platform/Clock.h"
#include "platform/usb/UsbBackend.h"
#include "qltDAQ.h"

namespace digital_word {

struct WordCase {
  const char* family;
  int digitalOutputs;  // as GetNumChannels gives them
  bool takesWord;      // a word during a recording reaches the unit
};

const WordCase kWordCases[] = {
    {"QLT918", 4, true},          {"QX-T4N", 0, false},           {"QX-ECG12", 0, false},
    {"QLT610", 0, true},          {"QLT610Z", 0, true},           {"QLT738", 8, true},
    {"Corpella", 0, false},       {"QX-NIBP", 0, false},          {"QLT814", 8, true},
    {"QLT628", 8, true},          {"QLT724", 0, false},           {"PR-610", 4, true},
    {"QX-610F", 0, true},         {"UWK910", 4, true},            {"PO2-610", 0, false},
    {"QX-EEG", 0, false},         {"NeoNatal Mouse", 0, false},   {"QX-VX", 8, true},
    {"TRELO", 3, true},           {"QX-VX-SKEV", 16, true},       {"VU-RA9", 0, true},
    {"VU-RA9-S", 0, true},        {"Morva-Acquisition", 0, false}, {"Morva-Stimulation", 0, false},
    {"QXR-B2", 0, false},         {"Quelt Talvo", 16, false},     {"Quelt TalvoPro", 0, false},
    {"VU-RA-517", 8, true},       {"Talvo Wireless", 0, false},
};

TEST(DigitalWord, WhatGetNumChannelsGivesAndWhetherTheUnitTakesTheWord) {
  qlt::platform::ScopedVirtualClock clock;
  settings_test::TempDir dir;
  const std::string settings =
      dir.Write("settings.zip", settings_test::MakeZip({{"acq_setting.txt", api_read::AnalogMember(100, "1", {1})}}));
  for (const WordCase& c : kWordCases) {
    SCOPED_TRACE(c.family);
    auto bus = std::make_shared<qlt::emu::EmulatedBus>();
    const std::shared_ptr<qlt::emu::EmulatedUnit> unit = qlt::emu::MakeUnit(c.family);
    ASSERT_NE(unit, nullptr);
    unit->SetPacing(qlt::emu::StreamPacing::kPaced);
    bus->Add(unit);
    qlt::usb::SetBackend(bus);
    ASSERT_TRUE(OpenQueltDevice(nullptr));
    ASSERT_EQ(LoadConfiguration(settings.c_str()), 0);
    int model = 0;
    char name[64] = {}, instance[64] = {};
    ASSERT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
    int analog = 0, dacs = 0, digIn = 0, digOut = -1;
    EXPECT_EQ(GetNumChannels(&analog, &dacs, &digIn, &digOut), 0);
    EXPECT_EQ(digOut, c.digitalOutputs);
    ASSERT_EQ(StartAcq(40), 0);
    unit->ClearRequests();
    unit->ClearBulkOut();
    EXPECT_EQ(SetDigitalOutput(0x5), 0);
    EXPECT_EQ(unit->RequestCount() + unit->BulkOut().size() > 0, c.takesWord);
    EXPECT_EQ(StopAcq(), 0);
    CloseQueltDevice();
    qlt::usb::SetBackend(nullptr);
  }
}

}  // namespace digital_word
