/*
 * Maps model names to product ids and to the factory of the family that emulates them, and builds
 * an emulated bus from a comma-separated list of names, playback files and base units with module
 * plugs. MakeBusFromNames splits and trims each entry and hands model names to MakeUnit. MakeUnit
 * needs a product id from the model table before it consults the factory table. Every unit that
 * could be made goes onto one bus. Loading the library registers this builder with the platform's
 * USB layer, so the platform can ask for a bus by a list of names.
 */
#include "emulator/Registry.h"

#include <string>

#include "emulator/TestUnit.h"
#include "emulator/amplifier/EmulatedCorpella.h"
#include "emulator/amplifier/EmulatedECG12.h"
#include "emulator/amplifier/EmulatedEEG.h"
#include "emulator/amplifier/EmulatedNeonatalMouse.h"
#include "emulator/amplifier/EmulatedT4N.h"
#include "emulator/wireless/EmulatedWirelessReceiver.h"
#include "emulator/playback/PlaybackSource.h"
#include "emulator/ppg/EmulatedPPG.h"
#include "emulator/qlt814/EmulatedQlt814.h"
#include "emulator/recorder/EmulatedRecorder.h"
#include "emulator/sensors/ModulePortBank.h"
#include "emulator/qlt9xx/EmulatedQlt9xx.h"
#include "emulator/qlt610/EmulatedQlt610.h"
#include "emulator/qlt738/EmulatedQlt738.h"
#include "emulator/hsl610/EmulatedHsl610.h"
#include "emulator/olddialect/EmulatedQlt628.h"
#include "emulator/olddialect/EmulatedQlt724.h"
#include "emulator/qlt710z/EmulatedQx610F.h"
#include "emulator/qlt9xx/EmulatedQlt9xx.h"
#include "emulator/gas/EmulatedGasAnalyzer.h"
#include "emulator/uwk/EmulatedPo2.h"
#include "emulator/uwk/EmulatedUwk.h"
#include "emulator/trelo/EmulatedTrelo.h"
#include "emulator/vx2/EmulatedVX2.h"
#include "emulator/morva/EmulatedMorvaAcq.h"
#include "emulator/morva/EmulatedMorvaStim.h"
#include "platform/Trace.h"

namespace qlt::emu {

namespace {

// Model names of the model catalog that a product id yields, with that product id (for a name
// listed under several codes, the lowest code that has a product id). Constant data: no
// dependence on the order in which files are initialised.
struct ModelEntry {
  const char* name;
  uint16_t productId;
};
// ProductIdForModel scans this table front to back and the first exact match wins; a name missing
// here yields no unit at all, even when a factory line carries it.
constexpr ModelEntry kModels[] = {
    {"QLT724", 0x00D6},         {"QLT628", 0x0076},         {"QLT624", 0x0072},
    {"PO2-610", 0x0100},        {"QLT814", 0x0130},         {"QLT818", 0x0134},
    {"QLT826", 0x013C},         {"UWK910", 0x8000},         {"914", 0x0101},
    {"QLT918", 0x0105},         {"QLT926", 0x0106},         {"QLT942", 0x8007},
    {"QLT960", 0x8008},         {"QLT738", 0x0103},         {"QLT610", 0x0109},
    {"QX-ECG12", 0x010B},       {"QX-BIO8", 0x010C},        {"QX-BIO4", 0x010D},
    {"QX-VX", 0x0200},          {"PR-610", 0x010A},         {"QX-T4N", 0x010E},
    {"QX-ECG12v2", 0x010F},     {"QX-BIO8v2", 0x0110},      {"QX-BIO4v2", 0x0111},
    {"VU-RA-517", 0x0201},      {"QX-EEG", 0x0113},         {"QLT610Z", 0x0114},
    {"QX-610F", 0x0115},        {"Quelt Talvo", 0x0116},    {"Quelt TalvoPro", 0x0118},
    {"QX-GSR", 0x011A},         {"NeoNatal Mouse", 0x011C}, {"QX-ECG6", 0x011D},
    {"QXR-ECG", 0x011E},        {"QXR-ECGA", 0x011F},       {"QXR-B1", 0x0120},
    {"QXR-B1A", 0x0121},        {"QXR-B2", 0x0122},         {"QXR-B2A", 0x0123},
    {"Morva-Acquisition", 0x8010}, {"Morva-Stimulation", 0x8011}, {"Morva-Control", 0x8012},
    {"TRELO", 0x0124},          {"QX-VX-SKEV", 0x0203},     {"VU-RA9", 0x0205},
    {"VU-RA9-S", 0x0208},       {"QX-NIBP", 0x0125},        {"QLT418", 0x0107},
    {"QLT426", 0x0108},         {"Talvo Wireless", 0x012A}, {"Vantrel4_24T", 0x8002},
    {"Vantrel8_24T", 0x8003},   {"Vantrel16_24T", 0x8005},  {"Melvane 517", 0x0202},
    {"Corpella", 0x011B},
    // Units whose main controller waits in firmware-download mode.
    {"QX-VX-SKEV DFU", 0x0206}, {"VU-RA9 DFU", 0x0207}, {"VU-RA9-S DFU", 0x0209},
};

// The families' emulated units: one line per model name a family emulates.
struct FactoryEntry {
  const char* name;
  UnitFactory make;
};
// MakeUnit passes each factory the product id from the model table, so one Make serves every model
// of a family; the entry with a null factory is skipped there.
constexpr FactoryEntry kFactories[] = {
    {"", nullptr},  // placeholder so that the table is never empty
    {"QLT918", &EmulatedQlt9xx::Make}, {"QLT926", &EmulatedQlt9xx::Make}, {"QLT942", &EmulatedQlt9xx::Make},
    {"QLT960", &EmulatedQlt9xx::Make}, {"QLT418", &EmulatedQlt9xx::Make}, {"QLT426", &EmulatedQlt9xx::Make},
    {"QX-T4N", &EmulatedT4N::Make}, {"QX-ECG12v2", &EmulatedT4N::Make}, {"QX-BIO8v2", &EmulatedT4N::Make},
    {"QX-BIO4v2", &EmulatedT4N::Make}, {"QX-GSR", &EmulatedT4N::Make}, {"QX-ECG6", &EmulatedT4N::Make},
    {"QX-ECG12", &EmulatedECG12::Make}, {"QX-BIO8", &EmulatedECG12::Make}, {"QX-BIO4", &EmulatedECG12::Make},
    {"QLT610", &EmulatedQlt610::Make}, {"QLT610Z", &EmulatedQlt610::Make},
    {"QLT738", &EmulatedQlt738::Make},
    {"Corpella", &EmulatedCorpella::Make},
    {"QX-NIBP", &EmulatedPPG::Make},
    {"QLT814", &EmulatedQlt814::Make}, {"QLT818", &EmulatedQlt814::Make}, {"QLT826", &EmulatedQlt814::Make},
    {"Vantrel4_24T", &EmulatedQlt814::Make}, {"Vantrel8_24T", &EmulatedQlt814::Make},
    {"Vantrel16_24T", &EmulatedQlt814::Make},
    {"QLT628", &EmulatedQlt628::Make}, {"QLT724", &EmulatedQlt724::Make}, {"QLT624", &EmulatedQlt724::Make},
    {"PR-610", &EmulatedHsl610::Make}, {"QX-610F", &EmulatedQx610F::Make},
    {"UWK910", &EmulatedUwk::Make}, {"914", &EmulatedUwk::Make}, {"PO2-610", &EmulatedPo2::Make},
    {"QX-EEG", &EmulatedEEG::Make},
    {"NeoNatal Mouse", &EmulatedNeonatalMouse::Make},
    {"QX-VX", &EmulatedRecorder::Make}, {"VU-RA-517", &EmulatedRecorder::Make}, {"Melvane 517", &EmulatedRecorder::Make},
    {"TRELO", &EmulatedTrelo::Make},
    {"QX-VX-SKEV", &EmulatedVX2::Make}, {"VU-RA9", &EmulatedVX2::Make}, {"VU-RA9-S", &EmulatedVX2::Make},
    {"QX-VX-SKEV DFU", &EmulatedVX2::Make}, {"VU-RA9 DFU", &EmulatedVX2::Make}, {"VU-RA9-S DFU", &EmulatedVX2::Make},
    {"Morva-Acquisition", &EmulatedMorvaAcq::Make}, {"Morva-Stimulation", &EmulatedMorvaStim::Make},
    {"QXR-ECG", &EmulatedWirelessReceiver::Make}, {"QXR-ECGA", &EmulatedWirelessReceiver::Make},
    {"QXR-B1", &EmulatedWirelessReceiver::Make}, {"QXR-B1A", &EmulatedWirelessReceiver::Make},
    {"QXR-B2", &EmulatedWirelessReceiver::Make}, {"QXR-B2A", &EmulatedWirelessReceiver::Make},
    {"Talvo Wireless", &EmulatedWirelessReceiver::Make},
    {"Quelt Talvo", &EmulatedGasAnalyzer::Make}, {"Quelt TalvoPro", &EmulatedGasAnalyzer::Make},
};

// "FILE:<path>" in the list puts a playback source for the recording at <path> on the bus.
constexpr std::string_view kPlaybackPrefix = "FILE:";

// Leading spaces and tabs go, and trailing ones together with CR and LF, so " QLT610\r\n" becomes
// "QLT610".
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Matches the maker signature the platform takes: the std::string converts to a view and the
// returned bus to the backend pointer.
std::shared_ptr<usb::UsbBackend> MakeBackendFromNames(const std::string& names) {
  return MakeBusFromNames(names);
}

// Registers the emulated bus with the platform layer when the library loads.
const bool g_registered = [] {
  // Runs during static initialisation of this file, so the platform can build an emulated bus
  // without any earlier call into this namespace.
  usb::SetEmulatedBusMaker(&MakeBackendFromNames);
  return true;
}();

}  // namespace

// Comparison is exact and case-sensitive; nullopt when no line matches.
std::optional<uint16_t> ProductIdForModel(std::string_view modelName) {
  for (const auto& m : kModels)
    if (modelName == m.name) return m.productId;
  return std::nullopt;
}

std::shared_ptr<EmulatedUnit> MakeUnit(std::string_view modelName) {
  const auto pid = ProductIdForModel(modelName);
  // A name with no product id fails here, before the factories are looked at.
  if (!pid) return nullptr;
  for (const auto& f : kFactories)
    if (f.make != nullptr && modelName == f.name) return f.make(*pid);
  // A known model that no family emulates becomes a plain TestUnit with that product id.
  return std::make_shared<TestUnit>(*pid);
}

std::shared_ptr<EmulatedBus> MakeBusFromNames(std::string_view names) {
  (void)g_registered;
  auto bus = std::make_shared<EmulatedBus>();
  // Each pass takes the text up to the next comma; with none, substr(0, npos) takes the rest and
  // the loop ends. "QLT610, ,QLT738," gives QLT610, an empty name that is skipped, and QLT738.
  while (!names.empty()) {
    const size_t comma = names.find(',');
    const std::string_view name = Trim(names.substr(0, comma));
    names = comma == std::string_view::npos ? std::string_view() : names.substr(comma + 1);
    if (name.empty()) continue;
    // The prefix is matched after trimming and is case-sensitive; "FILE: /data/a.rec" yields the
    // path "/data/a.rec", which is not opened or checked here.
    if (name.starts_with(kPlaybackPrefix)) {
      const std::string path(Trim(name.substr(kPlaybackPrefix.size())));
      if (path.empty())
        platform::Trace("Emulator: FILE: without a path skipped\n");
      else
        bus->Add(std::make_shared<PlaybackSource>(path));
      continue;
    }
    // "<model>+<letter>+...": a base unit with sensor modules plugged into its ports in order.
    const size_t plus = name.find('+');
    // Only the model part is trimmed; the text after the first '+' goes to ParseModulePlugs as it
    // stands.
    const std::string_view model = plus == std::string_view::npos ? name : Trim(name.substr(0, plus));
    auto unit = MakeUnit(model);
    if (unit && plus != std::string_view::npos) {
      const auto letters = ParseModulePlugs(name.substr(plus + 1));
      // A parse failure, a unit without module ports or a plug it refuses drops the whole unit,
      // which then shows in the trace below as an unknown name.
      if (!letters || unit->Modules() == nullptr || !unit->Modules()->PlugAll(*letters)) unit.reset();
    }
    if (unit) {
      bus->Add(std::move(unit));
    } else {
      std::string shown(name);
      // Bytes below 0x20 become '?', so a name holding CR or LF cannot split the trace line.
      for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20) c = '?';  // one trace line per name
      platform::Trace("Emulator: unknown model name \"" + shown + "\" skipped\n");
    }
  }
  // Unknown or skipped names never fail the list: the bus holds whatever could be made, and may be
  // empty.
  return bus;
}

}  // namespace qlt::emu
