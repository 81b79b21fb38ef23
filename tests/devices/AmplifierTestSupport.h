#pragma once
// Fixture of the amplifier driver tests: an emulated amplifier on its own bus and the driver
// over it, set up through a settings record as a start does.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "emulator/EmulatedBus.h"
#include "platform/Clock.h"
#include "platform/usb/UsbBackend.h"
#include "qltBase/channels/AnalogInChannel.h"
#include "qltBase/config/AcquisitionSettings.h"
#include "util/Status.h"

namespace amplifier_test {

using Image = std::array<uint8_t, 64>;

template <class Driver, class Unit>
class AmplifierFixture : public ::testing::Test {
 protected:
  void SetUp() override { NewBus(); }
  void TearDown() override {
    m_dev.reset();
    qlt::usb::SetBackend(nullptr);
  }
  void NewBus() {
    m_dev.reset();
    m_bus = std::make_shared<qlt::emu::EmulatedBus>();
    qlt::usb::SetBackend(m_bus);
  }
  std::shared_ptr<Unit> AddUnit(uint16_t productId) {
    m_unit = std::make_shared<Unit>(productId);
    m_unit->SetPacing(qlt::emu::StreamPacing::kOnDemand);
    m_bus->Add(m_unit);
    return m_unit;
  }
  Driver& Initialized() {
    m_dev = std::make_unique<Driver>(0);
    EXPECT_EQ(m_dev->InitializeDevice(), qlt::kOk);
    return *m_dev;
  }
  // Initialised and set up as a start does: speed, enabled inputs and the selected mode of
  // each input (an index per input, in order; inputs not named keep mode 0).
  Driver& SetUpFor(double speed, uint64_t analogMask, const std::vector<int>& modes = {}) {
    Driver& d = m_dev ? *m_dev : Initialized();
    CAcquisitionSettings settings;
    d.GetAcquisitionSettings(settings);
    settings.m_samplingSpeed = speed;
    settings.m_analogMask = analogMask;
    settings.m_dacMask = 0;
    settings.m_digInMask = 0;
    for (size_t i = 0; i < settings.m_analogInputSettings.size(); ++i)
      settings.m_analogInputSettings[i].m_modeIndex = i < modes.size() ? modes[i] : 0;
    EXPECT_EQ(d.DeviceSetup(settings, 1), qlt::kOk);
    // A channel's mode follows its record only while enabled; the image takes every
    // channel's selection, so disabled inputs get theirs here.
    for (size_t i = 0; i < d.m_analogChannels.size() && i < modes.size(); ++i) {
      d.m_analogChannels[i].m_modeIndex = modes[i];
      d.m_analogChannels[i].SetMode();
    }
    return d;
  }
  // The image the unit received last.
  Image Received() const { return m_unit->Image(); }

  qlt::platform::ScopedVirtualClock m_clock;
  std::shared_ptr<qlt::emu::EmulatedBus> m_bus;
  std::shared_ptr<Unit> m_unit;
  std::unique_ptr<Driver> m_dev;
};

// An image from a model's defaults with some bytes changed.
inline Image With(Image image, std::initializer_list<std::pair<size_t, uint8_t>> changes) {
  for (const auto& [at, value] : changes) image[at] = value;
  return image;
}

// The value a channel gives for a raw word once its mode's filters have settled on it.
template <class Word>
double SettledValue(CAnalogInChannel& channel, Word word) {
  for (int i = 0; i < 2000; ++i) channel.AddSample(&word);
  channel.GetValue();
  channel.AddSample(&word);
  return channel.GetValue();
}

// Reads `scans` pushed scans through the driver.
template <class Driver, class Unit>
std::vector<float> ReadPushed(Driver& d, Unit& unit, int scans, int perScan) {
  unit.PushScans(uint64_t(scans));
  std::vector<float> out(size_t(scans * perScan), -99.0f);
  int got = scans, marker = 0, keep = 1;
  EXPECT_EQ(d.ReadData(out.data(), int(out.size()), &got, &marker, &keep, nullptr), qlt::kOk);
  EXPECT_EQ(got, scans);
  return out;
}

}  // namespace amplifier_test
