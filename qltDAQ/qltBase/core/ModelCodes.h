#pragma once
// Model codes: the one integer by which the library knows a unit's model, the product-id
// table that maps a unit's USB product id to it (with the bulk pipes it uses), the factory
// table that names the driver class built for each code, and the model-name catalog.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

class CDevice;
struct FoundUnit;

// -1 means no unit, or a product id missing from the product-id table.
using ModelCode = int;

constexpr ModelCode kNoModel = -1;
// The playback device; no product id produces it.
constexpr ModelCode kFileDeviceModel = 50;
// The high-speed recorder in its firmware-update modes.
constexpr ModelCode kRecorderUpdateModel0 = 10000;
constexpr ModelCode kRecorderUpdateModel1 = 10001;
constexpr ModelCode kRecorderUpdateModel2 = 10002;

// Bulk pipes every unit starts with before its product id is looked up.
constexpr uint8_t kDefaultInPipe = 0x81;
constexpr uint8_t kDefaultOutPipe = 0x03;

// One row of the product-id table.
struct ProductIdEntry {
  uint16_t productId;
  ModelCode model;
  uint8_t outPipe;
  uint8_t inPipe;
};

// Looks a product id up (vendor id already matched). Null when the id is not in the table.
const ProductIdEntry* LookupProductId(uint16_t productId);
// The whole table, in product-id order.
const ProductIdEntry* ProductIdTable(size_t* count);

// Sync class a found unit gives the search: 0 none, 1 the 24-bit family, 2 families with
// sync support; kKeepSyncClass leaves the value of the previous unit.
constexpr int kKeepSyncClass = -1;

// Builds the driver for a unit the search found (base constructor CDevice(unit), then the
// class's own members). May throw std::bad_alloc.
using DeviceCreator = std::unique_ptr<CDevice> (*)(const FoundUnit& unit);

// One row of the factory table.
struct DeviceFactoryEntry {
  ModelCode model;
  // Null while the driver class is not part of the build: the code then ends the search
  // like a code without a class.
  DeviceCreator create;
  // False for the class whose constructor initialises the unit itself.
  bool callInitialize;
  // 0, 1, 2 or kKeepSyncClass.
  int syncClass;
  const char* className;
};

// The factory row of a model code, or null when the code has no driver class that can be
// built (the search ends there). Codes whose class is not built yet also give null.
const DeviceFactoryEntry* LookupDeviceFactory(ModelCode model);

// The whole factory table, one row per model code (rows without a creator included).
const DeviceFactoryEntry* DeviceFactoryTable(size_t* count);

// Search end rule: true when the search stops at a unit reporting this code (-1 included).
bool EndsDeviceSearch(ModelCode model);

// The search's sync class after a unit of this code was found: the row's class, or `previous`
// for codes that keep it.
int NextSyncClass(const DeviceFactoryEntry& entry, int previous);

// The model-name catalog, built once at load; nothing in the library reads it.
const std::map<int, std::string>& DeviceModelCatalog();
