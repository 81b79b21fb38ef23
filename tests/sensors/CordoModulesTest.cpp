// The module classes: channels appended to a base unit's analog inputs, the biopotential
// module's register image on the wire, and the emulated modules' words read through the
// channels the driver built.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "qltBase/sensors/CordoT4NDev.h"
#include "qltBase/sensors/SensorModules.h"
#include "sensors/SensorTestSupport.h"

namespace {

using qlt::emu::ModulePortBank;
using sensors_test::PortFixture;

// The fixture's list, analog and outputs are shared by Scan, Sent and Labels. A test that scans
// more than once calls Use and list.clear() first, so each pass starts with an empty module list
// and freshly plugged ports.
class CordoModulesTest : public PortFixture {
 protected:
  // Scans the ports with these letters plugged and lets every module append its channels to
  // a base unit that has `own` inputs.
  void Scan(const std::string& letters, size_t own = 10) {
    // Each letter plugs the port at its position, so "gl" puts 'g' on port 0 and 'l' on port 1.
    unit->bank.PlugAll(letters);
    int32_t gas = 0;
    uint8_t ppg = 0;
    // The gas and ppg out-values are filled by the enumeration but never checked here.
    ASSERT_EQ(EnumerateSensorModules(list, &usb, unit->bank.Ports(), gas, ppg, "CTest"), 0);
    // Resetting analog to `own` default channels makes the first module's m_firstChannel equal
    // `own`. With own = 10 and "gl", the 4-channel module sits at 10..13 and the next one starts
    // at 14.
    analog.assign(own, CAnalogInChannel{});
    // Modules configure in list order, and each appends to the end of analog, so channel blocks
    // follow port order.
    for (const auto& m : list) ASSERT_EQ(m->ConfigureChannels(analog, outputs), 0);
  }
  // The image module 0 sends at this scan rate with these mode indexes of its channels.
  std::array<uint8_t, 64> Sent(int scanRate, const std::vector<int>& modes) {
    // Only the module on the first enumerated port is set up and read back.
    CCordoDev& m = *list[0];
    // Mode indexes count from the module's first channel. Channels past the end of `modes` keep
    // whatever index Scan left them, which the first test shows to be 0.
    for (size_t i = 0; i < modes.size(); ++i) analog[size_t(m.m_firstChannel) + i].m_modeIndex = modes[i];
    // Recorded requests are cleared before the setup, so what is recorded afterwards comes only
    // from this PreStartSetup.
    unit->ClearRequests();
    EXPECT_EQ(m.PreStartSetup(scanRate, scanRate, analog, outputs, 0, 0), 0);
    // If no image reached the port, an all-zero image is returned, so byte checks fail instead of
    // dereferencing an empty optional.
    return unit->bank.RawImage(m.m_port).value_or(std::array<uint8_t, 64>{});
  }
  // Returns the labels from index `from` to the end of analog, so Labels(own) gives only the
  // module channels.
  std::vector<std::string> Labels(size_t from) const {
    std::vector<std::string> l;
    for (size_t i = from; i < analog.size(); ++i) l.push_back(analog[i].m_label);
    return l;
  }

  SensorModuleList list;
  std::vector<CAnalogInChannel> analog;
  std::vector<CDacChannel> outputs;
};

// Two plugged modules land after ten own inputs (10 + 4 + 3 = 17 channels). The loop below then
// checks each letter alone with own = 0, so channel i is the module's channel i.
TEST_F(CordoModulesTest, ModulesAppendTheirChannelsAfterTheUnitsOwnInPortOrder) {
  Scan("gl");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]->m_firstChannel, 10);
  EXPECT_EQ(list[0]->m_numChannels, 4);
  EXPECT_EQ(list[1]->m_firstChannel, 14);
  EXPECT_EQ(list[1]->m_numChannels, 3);
  EXPECT_EQ(analog.size(), 17u);
  EXPECT_EQ(Labels(10), (std::vector<std::string>{"i1 1", "i1 2", "i1 3", "i1 4", "i2 1:Ax", "i2 1:Ay", "i2 1:Az"}));
  EXPECT_EQ(list[0]->GetModuleName(), "Cordo-BIO4");
  EXPECT_EQ(list[1]->GetModuleName(), "Cordo-KNS3");
  EXPECT_EQ(DescribeSensorModules(list, false), "Cordo Devices:Cordo-BIO4\n<br>&emsp; & Cordo-KNS3\n<br>");

  struct Case {
    std::string letters;
    std::string name;
    std::vector<size_t> modeCounts;
    std::vector<std::string> firstModes;
    std::vector<std::string> labels;
  };
  const std::vector<Case> cases = {
      {"d", "Cordo-T4N", {9, 21, 21, 21}, {"GSR", "0.5-30Hz 25mV", "0.5-30Hz 25mV", "0.5-30Hz 25mV"},
       {"i1 1", "i1 2", "i1 3", "i1 4"}},
      {"e", "Cordo-ECG12", std::vector<size_t>(8, 14), std::vector<std::string>(8, "ECG"), {}},
      {"f", "Cordo-BIO8", std::vector<size_t>(8, 21), std::vector<std::string>(8, "0.5-30Hz 25mV"), {}},
      {"k", "Cordo-AM", {5, 5, 5}, {"Mic 25mV", "Audio R 25mV", "Audio L 25mV"}, {"i1 1", "i1 2", "i1 3"}},
      {"n", "Cordo-KNS6", std::vector<size_t>(6, 1), {"AccX", "AccY", "AccZ", "Roll", "Pitch", "Yaw"}, {}},
      {"m", "Cordo-KNS9", std::vector<size_t>(9, 1),
       {"AccX", "AccY", "AccZ", "Roll", "Pitch", "Yaw", "Mag X", "Mag Y", "Mag Z"},
       {"i1 1:Ax", "i1 1:Ay", "i1 1:Az", "i1 1:R", "i1 1:P", "i1 1:Y", "i1 1:Hx", "i1 1:Hy", "i1 1:Hz"}},
      {"h", "Cordo-PO2", {1, 1}, {"Pulse", "SPO2"}, {"i1 1", "i1 2"}},
      {"{", "Cordo-PPG", {1, 1, 1}, {"AccX", "AccY", "AccZ"}, {"Ax", "Ay", "Az"}},
  };
  for (const Case& c : cases) {
    // Each case starts over: Use(2, 64) before scanning, and list.clear() so the enumeration fills
    // an empty list.
    Use(2, 64);
    list.clear();
    Scan(c.letters, 0);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]->GetModuleName(), c.name);
    ASSERT_EQ(analog.size(), c.modeCounts.size()) << c.name;
    for (size_t i = 0; i < analog.size(); ++i) {
      EXPECT_EQ(analog[i].m_modes.size(), c.modeCounts[i]) << c.name << " " << i;
      EXPECT_EQ(analog[i].m_modeIndex, 0);
      EXPECT_EQ(analog[i].m_modes[0].m_modeLabel, c.firstModes[i]) << c.name << " " << i;
    }
    // An empty labels entry skips the label check for that letter; only mode counts and first mode
    // labels are compared.
    if (!c.labels.empty()) {
      EXPECT_EQ(Labels(0), c.labels) << c.name;
    }
  }
}

TEST_F(CordoModulesTest, ListsKeepTheirOrderAndTheT4NVariant) {
  // With ten own inputs, 'd' takes channels 10..13 and 'f' starts at 14. So analog[10] is the
  // first 'd' channel, analog[11] its second, and analog[14] the first 'f' channel.
  Scan("df");
  auto labels = [](const CAnalogInChannel& ch) {
    std::vector<std::string> l;
    for (const auto& m : ch.m_modes) l.push_back(m.m_modeLabel);
    return l;
  };
  EXPECT_EQ(labels(analog[10]), (std::vector<std::string>{"GSR", "Resp1 ", "Resp2", "Resp3", "Resp4", "TM-BIO",
                                                          "CM-BIO", "Test Signal", "Input Shorted"}));
  const auto t4n = labels(analog[11]);
  const auto bio8 = labels(analog[14]);
  EXPECT_EQ(t4n[14], "Spikes");
  EXPECT_EQ(bio8[14], "300-5kHz 25mV");
  // The two lists agree at position 14 but differ at 17..19: the same three labels appear in
  // another order. Code that indexes modes by position must use the list of the letter at hand.
  EXPECT_EQ(std::vector<std::string>(t4n.begin() + 17, t4n.begin() + 20),
            (std::vector<std::string>{"EOG", "Rodent ECG", "RM-BIO"}));
  EXPECT_EQ(std::vector<std::string>(bio8.begin() + 17, bio8.begin() + 20),
            (std::vector<std::string>{"RM-BIO", "EOG", "Rodent ECG"}));
  EXPECT_EQ(analog[11].m_modes[18].m_highPass, 500);
  EXPECT_EQ(analog[14].m_modes[19].m_highPass, 5000);
  EXPECT_EQ(bio8[20], "EMG");
}

TEST_F(CordoModulesTest, InertialAndPpgWordsReadOnTheirScales) {
  // 'm' gives channels 0..8 and '{' gives 9..11. Their accelerometer words read (raw − 32768) × 16
  // / 32768, so 65535 gives 32767 / 2048 ≈ 15.99951 and 0 gives −16. Channel 3 spans ±180 and
  // channel 6 starts at −100.
  Scan("m{", 0);
  struct Case {
    size_t channel;
    uint16_t raw;
    double value;
  };
  const Case cases[] = {
      {0, 32768, 0.0},  {0, 0, -16.0},   {0, 65535, 15.99951}, {3, 32768, 0.0},  {3, 0, -180.0},
      {6, 0, -100.0},   {8, 32768, 0.0}, {9, 0, -16.0},        {11, 65535, 15.99951},
  };
  for (const Case& c : cases) {
    // AddSample takes the address of one raw word; GetValue then returns its converted value.
    analog[c.channel].AddSample(&c.raw);
    EXPECT_NEAR(analog[c.channel].GetValue(), c.value, 1e-4) << c.channel;
  }
}

TEST_F(CordoModulesTest, RegisterImageFollowsRateAndModes) {
  struct Case {
    std::string letter;
    int scanRate;
    std::vector<int> modes;
    std::vector<std::pair<size_t, uint8_t>> bytes;  // (byte, value) expected
  };
  // 'd' list D: 0 GSR, 1 Resp1, 7 Test Signal, 8 Input Shorted; list A': 15 TM-BIO ohm, 16 EM-BIO.
  const std::vector<Case> cases = {
      {"f", 500, {}, {{1, 0xC6}, {5, 0x60}, {12, 0x60}, {26, 0x05}, {33, 0x05}, {4, 0x03}, {13, 0}, {14, 0}, {34, 0}}},
      {"f", 501, {}, {{1, 0xC5}}},   {"f", 1000, {}, {{1, 0xC5}}}, {"f", 1001, {}, {{1, 0xC4}}},
      {"f", 2000, {}, {{1, 0xC4}}},  {"f", 2001, {}, {{1, 0xC3}}}, {"f", 4000, {}, {{1, 0xC3}}},
      {"f", 4001, {}, {{1, 0xC2}}},  {"f", 8000, {}, {{1, 0xC2}}}, {"f", 8001, {}, {{1, 0xC1}}},
      {"e", 1000, {}, {{13, 0}, {14, 0}, {4, 0x03}, {22, 0}, {23, 0}}},
      {"k", 500, {}, {{1, 0xC1}, {5, 0x60}, {7, 0x60}, {8, 0x60}, {12, 0x60}, {26, 0x05}, {28, 0x05}, {29, 0x08},
                      {32, 0x08}, {33, 0xA0}}},
      {"d", 1000, {0}, {{5, 0x10}, {26, 0x0B}, {34, 1}, {22, 0xF2}, {23, 0x20}, {2, 0x22}}},
      {"d", 1000, {1}, {{5, 0x10}, {26, 0x08}, {34, 0}}},
      {"d", 1000, {1, 15, 0, 16}, {{4, 0x13}, {15, 0x0A}, {16, 0x0A}, {6, 0x60}, {8, 0x10}}},
      {"d", 1000, {7, 15, 16, 3}, {{2, 0x30}, {5, 0x65}, {8, 0x65}, {9, 0x65}, {12, 0x65}, {27, 0x05}, {28, 0x08}, {29, 0x05}, {30, 0x08}}},
      {"d", 1000, {8, 9}, {{2, 0x22}, {5, 0x61}, {6, 0x61}, {12, 0x61}, {27, 0x08}}},
  };
  // For 'f', byte 1 drops by one each time the rate passes 500, 1000, 2000, 4000 and 8000: 500
  // gives 0xC6, 501..1000 gives 0xC5, and so on down to 0xC1 above 8000.
  for (const Case& c : cases) {
    Use(2, 64);
    list.clear();
    Scan(c.letter);
    const auto image = Sent(c.scanRate, c.modes);
    for (const auto& [at, value] : c.bytes)
      EXPECT_EQ(image[at], value) << c.letter << " rate " << c.scanRate << " byte " << at;
    // Bytes 20, 24 and 25 hold the same values for every letter, rate and mode set in the table.
    EXPECT_EQ(image[20], 0x0F);
    EXPECT_EQ(image[24], 0x08);
    EXPECT_EQ(image[25], 0xD1);
    // m_parameters has room past the 64 bytes of the image, and that next byte stays 0 after every
    // setup.
    EXPECT_EQ(list[0]->m_parameters[64], 0);
    const auto blocks = unit->bank.Blocks();
    ASSERT_FALSE(blocks.empty());
    // The last downloaded block uses the T4N driver's header word and block id for every letter in
    // the table, not just 'd'.
    EXPECT_EQ(blocks.back().header, CCordoT4NDev::kHeaderWord);
    EXPECT_EQ(blocks.back().blockId, CCordoT4NDev::kBlockId);
  }
}

// These are the parameter bytes right after Scan, before any PreStartSetup. Byte 1 already holds
// 0xC3, the same value the setup writes for rates 2001..4000.
TEST_F(CordoModulesTest, ChannelSetUpLeavesTheLettersDefaults) {
  struct Case {
    std::string letter;
    uint8_t loff, rld, resp, config4;
  };
  for (const Case& c : {Case{"d", 0x03, 0, 0xF2, 0x20}, Case{"e", 0x03, 0x03, 0, 0}, Case{"f", 0, 0, 0, 0},
                        Case{"k", 0, 0, 0, 0}}) {
    Use(2, 64);
    list.clear();
    Scan(c.letter);
    const uint8_t* p = list[0]->m_parameters;
    EXPECT_EQ(p[1], 0xC3);
    EXPECT_EQ(p[4], c.loff) << c.letter;
    EXPECT_EQ(p[13], c.rld);
    EXPECT_EQ(p[14], c.rld);
    EXPECT_EQ(p[22], c.resp);
    EXPECT_EQ(p[23], c.config4);
    EXPECT_EQ(p[33], 0x08);
  }
}

// The emulated modules' words, converted by the first modes of the channels the driver
// built, give the documented signals.
TEST_F(CordoModulesTest, EmulatedModuleWordsReadAsTheirSignals) {
  // Four ports for the four letters of "dkmh".
  Use(4, 64);
  // The layout is 'd' at channels 0..3, 'k' at 4..6, 'm' at 7..15 and 'h' at 16..17, 18 channels
  // in all.
  Scan("dkmh", 0);
  // Return values are ignored; the setups send the images that the bank decodes below.
  for (const auto& m : list) (void)m->PreStartSetup(1000, 1000, analog, outputs, 0, 0);
  ASSERT_EQ(unit->bank.ChannelCount(), int(analog.size()));
  for (size_t c = 0; c < analog.size(); ++c) {
    const CChannelMode& mode = analog[c].m_modes[0];
    // Units per count of the first mode's linear scale, taken between its two calibration points.
    const double slope = (mode.m_upperUnits - mode.m_lowerUnits) / (mode.m_upperRaw - mode.m_lowerRaw);
    for (double t : {0.0, 0.1, 0.37, 0.8}) {
      const double word = unit->bank.ChannelWord(int(c), t);
      // The skin-conductance mode converts through its own formula.
      const double value = mode.m_converterType == 102 ? 787000.0 / word - 15.0
                                                       : mode.m_lowerUnits + (word - mode.m_lowerRaw) * slope;
      // The tolerance is one count's worth of units plus 0.01, so a word that differs from the
      // exact signal by one count still passes.
      EXPECT_NEAR(value, unit->bank.ChannelValue(int(c), t), std::abs(slope) + 0.01) << "channel " << c << " t " << t;
    }
  }
  EXPECT_NEAR(unit->bank.ChannelValue(1, 0.125), 2.5, 1e-9);   // 'd' input 2: 2 Hz, 10 % of 25 mV
  EXPECT_NEAR(unit->bank.ChannelValue(7, 0.25), 1.0, 1e-9);    // 'm' AccX: 1 Hz, 1 g
  EXPECT_DOUBLE_EQ(unit->bank.ChannelValue(17, 0.3), 97.0);    // 'h' saturation
  // Index 18 is one past the last of the 18 channels, so the bank returns NaN.
  EXPECT_TRUE(std::isnan(unit->bank.ChannelValue(18, 0.0)));
  // The biopotential image decoded by the module: rate and spans of the first modes.
  const auto image = unit->bank.Image(0);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->dataRate, 1000);
  EXPECT_TRUE(image->sensorPath);
  EXPECT_DOUBLE_EQ(image->rangeMv[1], 25.0);
  EXPECT_EQ(image->gain[1], 12);
}

TEST(ModulePlugs, SpecsParseIntoPortLetters) {
  using qlt::emu::ParseModulePlugs;
  EXPECT_EQ(ParseModulePlugs("d+k"), std::optional<std::string>("dk"));
  // '+' separates ports, so an empty part before it yields a '\0' letter, which leaves port 0
  // empty. Letters joined without '+' ("dk") are rejected.
  EXPECT_EQ(ParseModulePlugs("+k"), std::optional<std::string>(std::string("\0k", 2)));
  EXPECT_EQ(ParseModulePlugs("m"), std::optional<std::string>("m"));
  EXPECT_EQ(ParseModulePlugs(""), std::optional<std::string>(""));
  EXPECT_EQ(ParseModulePlugs("dk"), std::nullopt);
  ModulePortBank bank(2);
  // Three letters do not fit a two-port bank, and port 2 is out of range on the same bank.
  EXPECT_FALSE(bank.PlugAll("dkm"));
  EXPECT_FALSE(bank.Plug(2, 'd'));
  EXPECT_TRUE(bank.PlugAll(*ParseModulePlugs("+k")));
  // An empty port reads as 0, and the bank's channel count then comes from 'k' alone.
  EXPECT_EQ(bank.PluggedAt(0), 0);
  EXPECT_EQ(bank.PluggedAt(1), 'k');
  EXPECT_EQ(bank.ChannelCount(), 3);
}

}  // namespace
