// The driver factory: which driver class the search builds for each model code, whether the
// factory initialises it, and the sync class the unit gives the search.
#include <iterator>

#include "qltBase/core/ModelCodes.h"

// Driver headers (one include per driver class in the build).
#include "qltBase/devices/corpella/CorpellaDevice.h"
#include "qltBase/devices/ecg12/ECG12Device.h"
#include "qltBase/devices/playback/QltFileDevice.h"
#include "qltBase/devices/qlt814/Qlt814Device.h"
#include "qltBase/devices/qlt9xx/Qlt9xxDevice.h"
#include "qltBase/devices/ppg/PPGDevice.h"
#include "qltBase/devices/t4n/T4NDevice.h"
#include "qltBase/devices/eeg/EEGDevice.h"
#include "qltBase/devices/neonatal/NeonatalMouseDevice.h"
#include "qltBase/devices/wireless/SkevECGDevice.h"
#include "qltBase/devices/wireless/TalvoWirelessDevice.h"
#include "qltBase/devices/qlt610/Qlt610Device.h"
#include "qltBase/devices/qlt610/Qlt610ZDevice.h"
#include "qltBase/devices/qlt738/Qlt738Device.h"
#include "qltBase/devices/hsl610/QltHSL610Device.h"
#include "qltBase/devices/olddialect/Qlt628Device.h"
#include "qltBase/devices/olddialect/Qlt724Device.h"
#include "qltBase/devices/qlt710z/Qlt710ZDevice.h"
#include "qltBase/devices/qlt9xx/Qlt9xxDevice.h"
#include "qltBase/devices/recorder/Qlt730Device.h"
#include "qltBase/devices/recorder/Qlt731Device.h"
#include "qltBase/devices/vx2/VX2Device.h"
#include "qltBase/devices/gas/QltGX610Device.h"
#include "qltBase/devices/gas/QltGX710Device.h"
#include "qltBase/devices/uwk/PO2Device.h"
#include "qltBase/devices/uwk/UWKDevice.h"
#include "qltBase/devices/trelo/QltTreloDevice.h"
#include "qltBase/devices/morva/MorvaAcqDevice.h"
#include "qltBase/devices/morva/MorvaStimDevice.h"

namespace {

// Each instantiation is a capture-free function whose signature matches DeviceCreator, so taking
// its address yields a constant function pointer and the creator constants and the table below can
// be constexpr. A class without a constructor taking const FoundUnit& fails to compile at the
// Make<CClass> line that names it.
template <class T>
std::unique_ptr<CDevice> Make(const FoundUnit& unit) {
  // Builds the concrete driver from the found unit and returns it as the base-class pointer the
  // search holds; an allocation failure throws rather than returning null.
  return std::make_unique<T>(unit);
}

// One creator per driver class. A class not in the build yet has none; adding a driver is
// its include above plus `Make<CClass>` on its line here.
constexpr DeviceCreator kQlt724 = Make<CQlt724Device>;   // CQlt724Device
constexpr DeviceCreator kQlt628 = Make<CQlt628Device>;   // CQlt628Device
constexpr DeviceCreator kPO2 = Make<CPO2Device>;         // CPO2Device
// Shared by seven rows of the table (codes 7, 8, 9, 202, 203, 204 and 206), all with sync class 1,
// the only rows that set that class.
constexpr DeviceCreator kQlt814 = Make<CQlt814Device>;   // CQlt814Device
constexpr DeviceCreator kUWK = Make<CUWKDevice>;         // CUWKDevice
constexpr DeviceCreator kQlt9xx = Make<CQlt9xxDevice>;   // CQlt9xxDevice
constexpr DeviceCreator kQlt738 = Make<CQlt738Device>;   // CQlt738Device
constexpr DeviceCreator kQlt610 = Make<CQlt610Device>;   // CQlt610Device
constexpr DeviceCreator kEcg12 = Make<CqltECG12Device>;  // CqltECG12Device
constexpr DeviceCreator kQlt730 = Make<CQlt730Device>;   // CQlt730Device
constexpr DeviceCreator kHsl610 = Make<CQltHSL610Device>; // CQltHSL610Device
constexpr DeviceCreator kT4N = Make<CqltT4NDevice>;      // CqltT4NDevice
constexpr DeviceCreator kQlt731 = Make<CQlt731Device>;   // CQlt731Device
constexpr DeviceCreator kEeg = Make<CqltEEGDevice>;      // CqltEEGDevice
constexpr DeviceCreator kQlt610Z = Make<CQlt610ZDevice>; // CQlt610ZDevice
constexpr DeviceCreator kQlt710Z = Make<CQlt710ZDevice>; // CQlt710ZDevice
// Shared by codes 32 and 54, which product ids 0x0116 and 0x0117 map to.
constexpr DeviceCreator kGX610 = Make<CQltGX610Device>; // CQltGX610Device
constexpr DeviceCreator kGX710 = Make<CQltGX710Device>; // CQltGX710Device
constexpr DeviceCreator kNeonatalMouse = Make<CqltNeonatalMouseDevice>;  // CqltNeonatalMouseDevice
constexpr DeviceCreator kSkevEcg = Make<CqltSkevECGDevice>;  // CqltSkevECGDevice
constexpr DeviceCreator kMorvaAcq = Make<CMorvaAcqDevice>; // CMorvaAcqDevice
constexpr DeviceCreator kMorvaStim = Make<CMorvaStimDevice>;  // CMorvaStimDevice
constexpr DeviceCreator kTrelo = Make<CQltTreloDevice>;   // CQltTreloDevice
// The only creator whose rows set callInitialize false (codes 47 to 49 and the update-mode codes
// 10000 to 10002), so the factory skips InitializeDevice for every one of them.
constexpr DeviceCreator kVX2 = Make<CqltVX2Device>;      // CqltVX2Device
// Reached only through code 50 (kFileDeviceModel); the product-id table maps no id to 50, so a USB
// unit never produces this driver.
constexpr DeviceCreator kFile = Make<CQltFileDevice>;    // CQltFileDevice
constexpr DeviceCreator kPPG = Make<CqltPPGDevice>;      // CqltPPGDevice
constexpr DeviceCreator kTalvoWireless = Make<CqltTalvoWirelessDevice>;  // CqltTalvoWirelessDevice
constexpr DeviceCreator kCorpella = Make<CqltCorpellaDevice>;  // CqltCorpellaDevice

// Rows with this marker (codes 52 and 53) make NextSyncClass return the previous unit's value, so
// with a running class of 2 those codes leave it at 2, while codes 12 to 15 of the same driver
// class reset it to 0.
constexpr int kKeep = kKeepSyncClass;

// model, creator, factory calls InitializeDevice, sync class, class name
constexpr DeviceFactoryEntry kFactory[] = {
    {3, kQlt724, true, 0, "CQlt724Device"},
    {5, kQlt724, true, 0, "CQlt724Device"},
    {4, kQlt628, true, 0, "CQlt628Device"},
    {200, kQlt628, true, 0, "CQlt628Device"},
    {6, kPO2, true, 0, "CPO2Device"},
    {7, kQlt814, true, 1, "CQlt814Device"},
    {8, kQlt814, true, 1, "CQlt814Device"},
    {9, kQlt814, true, 1, "CQlt814Device"},
    {202, kQlt814, true, 1, "CQlt814Device"},
    {203, kQlt814, true, 1, "CQlt814Device"},
    {204, kQlt814, true, 1, "CQlt814Device"},
    {206, kQlt814, true, 1, "CQlt814Device"},
    {10, kUWK, true, 0, "CUWKDevice"},
    {11, kUWK, true, 0, "CUWKDevice"},
    {201, kUWK, true, 0, "CUWKDevice"},
    {12, kQlt9xx, true, 0, "CQlt9xxDevice"},
    {13, kQlt9xx, true, 0, "CQlt9xxDevice"},
    {14, kQlt9xx, true, 0, "CQlt9xxDevice"},
    {15, kQlt9xx, true, 0, "CQlt9xxDevice"},
    {52, kQlt9xx, true, kKeep, "CQlt9xxDevice"},
    {53, kQlt9xx, true, kKeep, "CQlt9xxDevice"},
    {16, kQlt738, true, 2, "CQlt738Device"},
    {17, kQlt610, true, 2, "CQlt610Device"},
    {18, kEcg12, true, 2, "CqltECG12Device"},
    {19, kEcg12, true, 2, "CqltECG12Device"},
    {20, kEcg12, true, 2, "CqltECG12Device"},
    {22, kQlt730, true, 2, "CQlt730Device"},
    {23, kHsl610, true, 0, "CQltHSL610Device"},
    {24, kT4N, true, 2, "CqltT4NDevice"},
    {25, kT4N, true, 2, "CqltT4NDevice"},
    {26, kT4N, true, 2, "CqltT4NDevice"},
    {27, kT4N, true, 2, "CqltT4NDevice"},
    {34, kT4N, true, 2, "CqltT4NDevice"},
    {36, kT4N, true, 2, "CqltT4NDevice"},
    {28, kQlt731, true, 2, "CQlt731Device"},
    {205, kQlt731, true, 2, "CQlt731Device"},
    {29, kEeg, true, 2, "CqltEEGDevice"},
    {30, kQlt610Z, true, 0, "CQlt610ZDevice"},
    {31, kQlt710Z, true, 0, "CQlt710ZDevice"},
    {32, kGX610, true, 0, "CQltGX610Device"},
    {54, kGX610, true, 0, "CQltGX610Device"},
    {33, kGX710, true, 0, "CQltGX710Device"},
    {35, kNeonatalMouse, true, 0, "CqltNeonatalMouseDevice"},
    {37, kSkevEcg, true, 0, "CqltSkevECGDevice"},
    {38, kSkevEcg, true, 0, "CqltSkevECGDevice"},
    {39, kSkevEcg, true, 0, "CqltSkevECGDevice"},
    {40, kSkevEcg, true, 0, "CqltSkevECGDevice"},
    {41, kSkevEcg, true, 0, "CqltSkevECGDevice"},
    {42, kSkevEcg, true, 0, "CqltSkevECGDevice"},
    {43, kMorvaAcq, true, 2, "CMorvaAcqDevice"},
    {44, kMorvaStim, true, 2, "CMorvaStimDevice"},
    {46, kTrelo, true, 0, "CQltTreloDevice"},
    // The constructor of this class initialises the unit; the factory calls no InitializeDevice.
    {47, kVX2, false, 2, "CqltVX2Device"},
    {48, kVX2, false, 2, "CqltVX2Device"},
    {49, kVX2, false, 2, "CqltVX2Device"},
    {10000, kVX2, false, 2, "CqltVX2Device"},
    {10001, kVX2, false, 2, "CqltVX2Device"},
    {10002, kVX2, false, 2, "CqltVX2Device"},
    {50, kFile, true, 0, "CQltFileDevice"},
    {51, kPPG, true, 0, "CqltPPGDevice"},
    {56, kTalvoWireless, true, 0, "CqltTalvoWirelessDevice"},
    {500, kCorpella, true, 0, "CqltCorpellaDevice"},
};

}  // namespace

// Gives callers the whole table to iterate; the array has static storage, so the pointer stays
// valid for the program's life, and a null count is simply not written.
const DeviceFactoryEntry* DeviceFactoryTable(size_t* count) {
  if (count != nullptr) *count = std::size(kFactory);
  return kFactory;
}

// Linear scan, because the rows are grouped by driver class rather than sorted by code (200
// follows 4); the first row with a matching code wins, and each code appears in one row.
const DeviceFactoryEntry* LookupDeviceFactory(ModelCode model) {
  for (const DeviceFactoryEntry& e : kFactory)
    if (e.model == model) return e.create != nullptr ? &e : nullptr;
  // Codes without a row land here, such as kNoModel (-1) and 45, 55 and 57, which product ids
  // 0x8012, 0x0119 and 0x8013 map to.
  return nullptr;
}
