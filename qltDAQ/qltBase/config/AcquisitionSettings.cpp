/*
 * Holds the defaults and list upkeep for the acquisition settings. ResetToDefaults, also run by
 * the constructor, sets the fields and rebuilds the lists with four digital-input records.
 * AdjustChannelLists later sizes the lists to the unit counts, building each new record through
 * DefaultRecord so it takes the colour of its list position. The name lists and the palette are
 * function-local statics built on first use.
 */
#include "qltBase/config/AcquisitionSettings.h"

#include "util/Text.h"

namespace {

// These are capacities reserved by ResetToDefaults, not limits: the lists may grow past them.
constexpr size_t kAnalogReserve = 64;
constexpr size_t kDacReserve = 32;
constexpr size_t kDigitalInputReserve = 4;
constexpr size_t kDefaultDigitalInputs = 4;

// The colour is set by list position, so the same index gets the same colour in every list.
CChannelUnitsSettings DefaultRecord(size_t index) {
  CChannelUnitsSettings record;
  record.m_colour = DefaultChannelColour(index);
  record.m_modeIndex = -1;
  return record;
}

}  // namespace

const std::array<ChannelColour, 34>& ChannelColourPalette() {
  static const std::array<ChannelColour, 34> kPalette = {{
      {128, 0, 0, 255},     {0, 0, 128, 255},    {0, 128, 0, 255},     {0, 0, 255, 255},
      {255, 0, 0, 255},     {9, 49, 69, 255},    {16, 120, 150, 255},  {64, 64, 0, 255},
      {0, 64, 64, 255},     {64, 0, 0, 255},     {64, 0, 64, 255},     {32, 0, 0, 255},
      {0, 32, 0, 255},      {0, 0, 32, 255},     {150, 0, 150, 255},   {0, 96, 96, 255},
      {96, 0, 96, 255},     {128, 128, 0, 255},  {0, 128, 128, 255},   {128, 128, 0, 255},
      {128, 128, 128, 255}, {0, 128, 255, 255},  {0, 255, 128, 255},   {255, 0, 128, 255},
      {128, 0, 255, 255},   {64, 0, 255, 255},   {0, 64, 255, 255},    {255, 0, 64, 255},
      {32, 0, 32, 255},     {32, 32, 0, 255},    {0, 32, 32, 255},     {32, 32, 32, 255},
      {0, 0, 0, 255},       {0, 96, 96, 255},
  }};
  return kPalette;
}

ChannelColour DefaultChannelColour(size_t index) {
  // Positions 32 and up get the fixed blue, so palette entries 32 and 33 are never handed out
  // here.
  if (index < 32) return ChannelColourPalette()[index];
  return ChannelColour{0, 0, 255, 255};
}

// The name lists live until the process ends, never destroyed: a call may still run on another
// thread while the process exits.
const std::vector<std::string>& TriggerModeNames() {
  static const std::vector<std::string>& kNames = *new std::vector<std::string>{
      qlt::Tr("User"), qlt::Tr("Timed"), qlt::Tr("Trigger "), qlt::Tr("Channel"), qlt::Tr("Dig Input")};
  return kNames;
}

std::vector<std::string>& StimOutputNames() {
  // The lambda runs once and builds "Stim 1" to "Stim 32", formatting each label before
  // translating it. The reference is mutable so callers can overwrite entries.
  static std::vector<std::string>& names = *[] {
    auto* v = new std::vector<std::string>;
    v->reserve(32);
    for (int i = 1; i <= 32; ++i) v->push_back(qlt::Tr(qlt::FormatC("Stim %d", i).c_str()));
    return v;
  }();
  return names;
}

CAcquisitionSettings::CAcquisitionSettings() { ResetToDefaults(); }

CAcquisitionSettings::~CAcquisitionSettings() = default;

void CAcquisitionSettings::ResetToDefaults() {
  m_optionFlag = false;
  m_startBarometricPressure = -1;
  m_deviceName.clear();
  m_deviceSerial.clear();
  m_pcUserName.clear();
  m_audioChannel = -1;
  m_numChannelPoints = 0;
  m_binaryData = 0;
  m_samplingSpeed = 100.0;
  m_analogMask = 31;
  m_analogMaskLoaded = false;
  m_dacMask = 0;
  m_digInMask = 0;
  m_startMode = 0;
  m_stopValue = 0.0f;
  m_triggerMode = 4;
  m_startLevel1 = 10.0f;
  m_startLevel2 = -10.0f;
  m_triggerValue = 0.0f;
  m_startTime = SettingsDateTime{};
  m_startChannel = -1;
  m_version = 24.1028;
  m_fireAtStart = 1;
  m_acquisitionModeName.clear();
  m_sweepInfo1 = 1;
  m_sweepInfo2 = 0.0f;
  m_sweepInfo3 = 0;
  m_sweepInfo4 = 0;
  m_acquisitionMode = 0;
  m_stopMode = 0;

  // Clearing and then reserving keeps capacity across resets. The digital-input list is then
  // refilled with four records titled Dig. Input, using palette colours 0 to 3.
  m_analogInputSettings.clear();
  m_analogInputSettings.reserve(kAnalogReserve);
  m_dacOutputSettings.clear();
  m_dacOutputSettings.reserve(kDacReserve);
  m_digitalInputSettings.clear();
  m_digitalInputSettings.reserve(kDigitalInputReserve);
  for (size_t i = 0; i < kDefaultDigitalInputs; ++i) {
    CChannelUnitsSettings record = DefaultRecord(i);
    record.m_title = qlt::Tr("Dig. Input");
    m_digitalInputSettings.push_back(std::move(record));
  }

  m_compChannelUnitsSettings.clear();
  m_compChannelSettings.clear();
  m_stimulatorSettings.clear();
  m_stimulatorSettings.reserve(kDacReserve);
}

int32_t CAcquisitionSettings::AdjustChannelLists(bool trim) {
  // A count of zero or below targets an empty list. Example: m_numAnalogInputs 3 with five records
  // leaves five without trim and three with it; a count of -1 leaves all five, or clears them with
  // trim.
  const auto target = [](int32_t count) { return count > 0 ? static_cast<size_t>(count) : size_t(0); };

  const size_t analog = target(m_numAnalogInputs);
  while (m_analogInputSettings.size() < analog) m_analogInputSettings.push_back(DefaultRecord(m_analogInputSettings.size()));
  if (trim && m_analogInputSettings.size() > analog) m_analogInputSettings.resize(analog);

  const size_t dacs = target(m_numDacOutputs);
  while (m_dacOutputSettings.size() < dacs) {
    CChannelUnitsSettings record = DefaultRecord(m_dacOutputSettings.size());
    record.m_title = qlt::Tr("Stim");
    m_dacOutputSettings.push_back(std::move(record));
  }
  while (m_stimulatorSettings.size() < dacs) m_stimulatorSettings.emplace_back();
  if (trim) {
    if (m_dacOutputSettings.size() > dacs) m_dacOutputSettings.resize(dacs);
    if (m_stimulatorSettings.size() > dacs) m_stimulatorSettings.erase(m_stimulatorSettings.begin() + static_cast<std::ptrdiff_t>(dacs), m_stimulatorSettings.end());
  }

  if (m_numDigitalInputs <= 0) {
    m_digitalInputSettings.clear();
  } else if (m_digitalInputSettings.empty()) {
    // This record is default-constructed rather than built by DefaultRecord. Any count above zero
    // keeps whatever records already exist.
    m_digitalInputSettings.emplace_back();
  }
  return 0;
}

void CAcquisitionSettings::ClearChannelLinks() {
  // Covers four record lists; m_compChannelSettings and m_stimulatorSettings hold other types and
  // are not visited.
  for (auto* list : {&m_analogInputSettings, &m_dacOutputSettings, &m_digitalInputSettings, &m_compChannelUnitsSettings})
    for (CChannelUnitsSettings& record : *list) record.ClearChannelLink();
}
