/*
 * Maps a unit's USB product id to its model code and bulk pipes, turns that code into the search's
 * end and sync-class rules, and holds the model-name catalog. LookupProductId finds the row by
 * binary search over a table kept sorted by a compile-time check. The code it gives goes to
 * LookupDeviceFactory: a null answer ends the search, and otherwise NextSyncClass folds the row's
 * class into the running one. The catalog is built once at load and uses neither table.
 */
#include "qltBase/core/ModelCodes.h"

#include <algorithm>
#include <iterator>

namespace {

// Product id -> model code and bulk pipes, in product-id order (looked up by binary search).
constexpr ProductIdEntry kProductIds[] = {
    {0x0072, 5, 0x03, 0x81},     {0x0076, 4, 0x03, 0x81},     {0x00D6, 3, 0x03, 0x81},
    {0x0100, 6, 0x03, 0x81},     {0x0101, 11, 0x03, 0x81},    {0x0103, 16, 0x02, 0x81},
    {0x0105, 12, 0x02, 0x81},    {0x0106, 13, 0x02, 0x81},    {0x0107, 52, 0x02, 0x81},
    {0x0108, 53, 0x02, 0x81},    {0x0109, 17, 0x02, 0x81},    {0x010A, 23, 0x02, 0x81},
    {0x010B, 18, 0x02, 0x81},    {0x010C, 19, 0x02, 0x81},    {0x010D, 20, 0x02, 0x81},
    {0x010E, 24, 0x02, 0x81},    {0x010F, 25, 0x02, 0x81},    {0x0110, 26, 0x02, 0x81},
    {0x0111, 27, 0x02, 0x81},    {0x0113, 29, 0x02, 0x81},    {0x0114, 30, 0x02, 0x81},
    {0x0115, 31, 0x02, 0x81},    {0x0116, 32, 0x02, 0x81},    {0x0117, 54, 0x02, 0x81},
    {0x0118, 33, 0x02, 0x81},    {0x0119, 55, 0x02, 0x81},    {0x011A, 34, 0x02, 0x81},
    {0x011B, 500, 0x02, 0x81},   {0x011C, 35, 0x02, 0x81},    {0x011D, 36, 0x02, 0x81},
    {0x011E, 37, 0x02, 0x81},    {0x011F, 38, 0x02, 0x81},    {0x0120, 39, 0x02, 0x81},
    {0x0121, 40, 0x02, 0x81},    {0x0122, 41, 0x02, 0x81},    {0x0123, 42, 0x02, 0x81},
    {0x0124, 46, 0x03, 0x82},    {0x0125, 51, 0x02, 0x81},    {0x012A, 56, 0x02, 0x81},
    {0x0130, 7, 0x02, 0x81},     {0x0134, 8, 0x02, 0x81},     {0x013C, 9, 0x02, 0x81},
    {0x0200, 22, 0x02, 0x81},    {0x0201, 28, 0x02, 0x81},    {0x0202, 205, 0x02, 0x81},
    {0x0203, 47, 0x02, 0x81},    {0x0205, 48, 0x02, 0x81},    {0x0206, 10000, 0x02, 0x81},
    {0x0207, 10001, 0x02, 0x81}, {0x0208, 49, 0x02, 0x81},    {0x0209, 10002, 0x02, 0x81},
    {0x8000, 10, 0x03, 0x81},    {0x8002, 202, 0x02, 0x81},   {0x8003, 203, 0x02, 0x81},
    {0x8005, 204, 0x02, 0x81},   {0x8007, 14, 0x02, 0x81},    {0x8008, 15, 0x02, 0x81},
    {0x8010, 43, 0x02, 0x81},    {0x8011, 44, 0x02, 0x81},    {0x8012, 45, 0x02, 0x81},
    {0x8013, 57, 0x02, 0x81},
};

// Runs at compile time and requires strictly increasing ids, so a duplicated id fails the build as
// surely as one out of order.
constexpr bool SortedById() {
  for (size_t i = 1; i < std::size(kProductIds); ++i)
    if (kProductIds[i - 1].productId >= kProductIds[i].productId) return false;
  return true;
}
static_assert(SortedById(), "product-id table must stay sorted for the lookup");

}  // namespace

// lower_bound gives the first row whose id is not below the one sought; for 0x0104 that is the
// 0x0105 row, whose id differs, so the result is null.
const ProductIdEntry* LookupProductId(uint16_t productId) {
  const auto* end = std::end(kProductIds);
  const auto* it = std::lower_bound(std::begin(kProductIds), end, productId,
                                    [](const ProductIdEntry& e, uint16_t id) { return e.productId < id; });
  // it equals end for any id above the last row's 0x8013.
  return (it != end && it->productId == productId) ? it : nullptr;
}

const ProductIdEntry* ProductIdTable(size_t* count) {
  if (count != nullptr) *count = std::size(kProductIds);
  return kProductIds;
}

// Also true for codes that have a product id but no driver row, such as 55 from product id 0x0119.
bool EndsDeviceSearch(ModelCode model) { return LookupDeviceFactory(model) == nullptr; }

// With previous 1, the row of code 52 (keep) gives 1 and the row of code 12 gives 0.
int NextSyncClass(const DeviceFactoryEntry& entry, int previous) {
  return entry.syncClass == kKeepSyncClass ? previous : entry.syncClass;
}

// The reference is bound once, and concurrent first calls still initialise it only once. Names
// need not be unique: codes 12 and 300 both read QLT918, and 32 and 54 both read Quelt Talvo.
const std::map<int, std::string>& DeviceModelCatalog() {
  // Never destroyed: a call may still run while the process exits.
  static const std::map<int, std::string>& catalog = *new std::map<int, std::string>{
      {0, "QLT614"},
      {1, "QLT618"},
      {2, "QLT714"},
      {3, "QLT724"},
      {4, "QLT628"},
      {5, "QLT624"},
      {6, "PO2-610"},
      {7, "QLT814"},
      {8, "QLT818"},
      {9, "QLT826"},
      {10, "UWK910"},
      {11, "914"},
      {12, "QLT918"},
      {13, "QLT926"},
      {14, "QLT942"},
      {15, "QLT960"},
      {16, "QLT738"},
      {17, "QLT610"},
      {18, "QX-ECG12"},
      {19, "QX-BIO8"},
      {20, "QX-BIO4"},
      {21, "QX-HL-7"},
      {22, "QX-VX"},
      {23, "PR-610"},
      {24, "QX-T4N"},
      {25, "QX-ECG12v2"},
      {26, "QX-BIO8v2"},
      {27, "QX-BIO4v2"},
      {28, "VU-RA-517"},
      {29, "QX-EEG"},
      {30, "QLT610Z"},
      {31, "QX-610F"},
      {32, "Quelt Talvo"},
      {33, "Quelt TalvoPro"},
      {34, "QX-GSR"},
      {35, "NeoNatal Mouse"},
      {36, "QX-ECG6"},
      {37, "QXR-ECG"},
      {38, "QXR-ECGA"},
      {39, "QXR-B1"},
      {40, "QXR-B1A"},
      {41, "QXR-B2"},
      {42, "QXR-B2A"},
      {43, "Morva-Acquisition"},
      {44, "Morva-Stimulation"},
      {45, "Morva-Control"},
      {46, "TRELO"},
      {47, "QX-VX-SKEV"},
      {48, "VU-RA9"},
      {49, "VU-RA9-S"},
      {50, "FILE"},
      {51, "QX-NIBP"},
      {52, "QLT418"},
      {53, "QLT426"},
      {54, "Quelt Talvo"},
      {55, "Quelt TalvoPro"},
      {56, "Talvo Wireless"},
      {200, "KRT 628"},
      {201, "Vantrel4_16T"},
      {202, "Vantrel4_24T"},
      {203, "Vantrel8_24T"},
      {204, "Vantrel16_24T"},
      {205, "Melvane 517"},
      {206, "Malorn 9610"},
      {300, "QLT918"},
      {500, "Corpella"},
      {1000, "NIDEVICE"},
      {1001, "NIELVIS"},
  };
  // Every call returns the same map, including the call made while the library loads just below.
  return catalog;
}

namespace {
// Built when the library loads, as the catalog always has been.
[[maybe_unused]] const auto& g_catalogAtLoad = DeviceModelCatalog();
}  // namespace
