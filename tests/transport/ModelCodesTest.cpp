/*
 * Checks the device-model tables: product id to model code and pipe addresses, factory rows giving
 * class name, initialisation flag and sync class, which codes end a device search, how the sync
 * class carries from one unit found to the next, and the model-name catalogue. The tests
 * cross-check the lookup functions against the raw tables, whose lengths come back through
 * out-parameters. They also tie the two tables together: every product-id model except 45, 55 and
 * 57 must have a factory row.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "qltBase/core/ModelCodes.h"

TEST(ProductIds, MapToModelCodeAndPipes) {
  struct Case {
    uint16_t productId;
    ModelCode model;
    uint8_t inPipe;
    uint8_t outPipe;
  } cases[] = {
      {0x0124, 46, 0x82, 0x03},    {0x0072, 5, 0x81, 0x03},     {0x0101, 11, 0x81, 0x03},
      {0x8000, 10, 0x81, 0x03},    {0x0103, 16, 0x81, 0x02},    {0x011B, 500, 0x81, 0x02},
      {0x0206, 10000, 0x81, 0x02}, {0x0209, 10002, 0x81, 0x02}, {0x8012, 45, 0x81, 0x02},
      {0x8013, 57, 0x81, 0x02},
  };
  for (const Case& c : cases) {
    // Returns a pointer into the table, or null for an unknown id.
    const ProductIdEntry* e = LookupProductId(c.productId);
    ASSERT_NE(e, nullptr) << std::hex << c.productId;
    EXPECT_EQ(e->model, c.model) << std::hex << c.productId;
    EXPECT_EQ(e->inPipe, c.inPipe) << std::hex << c.productId;
    EXPECT_EQ(e->outPipe, c.outPipe) << std::hex << c.productId;
  }
  // These unknown ids include values close to known ones, such as 0x0104 beside 0x0103 and 0x8001
  // beside 0x8000.
  for (uint16_t unknown : {0x0000, 0x0104, 0x0112, 0x0204, 0x8001, 0xFFFF}) EXPECT_EQ(LookupProductId(unknown), nullptr);

  size_t count = 0;
  const ProductIdEntry* table = ProductIdTable(&count);
  EXPECT_EQ(count, 61u);
  std::set<ModelCode> codes;
  for (size_t i = 0; i < count; ++i) {
    // `insert().second` is false for a repeat, so each model code may come from only one product
    // id.
    EXPECT_TRUE(codes.insert(table[i].model).second) << "model " << table[i].model << " twice";
    // The lookup must return this very entry, which also fails if an earlier row carries the same
    // product id.
    EXPECT_EQ(LookupProductId(table[i].productId), &table[i]);
    // Only one unit uses another IN pipe.
    EXPECT_EQ(table[i].inPipe, table[i].productId == 0x0124 ? 0x82 : 0x81);
  }
  // The playback model code must not be reachable from any product id.
  EXPECT_EQ(codes.count(kFileDeviceModel), 0u) << "no product id produces the playback device";
}

// The expected sync classes include 0, 1, 2 and `kKeepSyncClass`. `CqltVX2Device` appears under
// two model codes, both without initialisation.
TEST(DeviceFactory, RowsGiveClassInitialisationAndSyncClass) {
  struct Case {
    ModelCode model;
    const char* className;
    bool callInitialize;
    int syncClass;
  } cases[] = {
      {3, "CQlt724Device", true, 0},       {200, "CQlt628Device", true, 0},
      {206, "CQlt814Device", true, 1},     {7, "CQlt814Device", true, 1},
      {12, "CQlt9xxDevice", true, 0},      {52, "CQlt9xxDevice", true, kKeepSyncClass},
      {53, "CQlt9xxDevice", true, kKeepSyncClass}, {16, "CQlt738Device", true, 2},
      {36, "CqltT4NDevice", true, 2},      {205, "CQlt731Device", true, 2},
      {54, "CQltGX610Device", true, 0},    {44, "CMorvaStimDevice", true, 2},
      {47, "CqltVX2Device", false, 2},     {10002, "CqltVX2Device", false, 2},
      {50, "CQltFileDevice", true, 0},     {500, "CqltCorpellaDevice", true, 0},
  };
  size_t count = 0;
  const DeviceFactoryEntry* table = DeviceFactoryTable(&count);
  // A plain linear scan of the raw table, independent of `LookupDeviceFactory`, so the test can
  // check that function's result.
  auto row = [&](ModelCode m) -> const DeviceFactoryEntry* {
    for (size_t i = 0; i < count; ++i)
      if (table[i].model == m) return &table[i];
    return nullptr;
  };
  for (const Case& c : cases) {
    const DeviceFactoryEntry* e = row(c.model);
    ASSERT_NE(e, nullptr) << c.model;
    EXPECT_STREQ(e->className, c.className) << c.model;
    EXPECT_EQ(e->callInitialize, c.callInitialize) << c.model;
    EXPECT_EQ(e->syncClass, c.syncClass) << c.model;
    // A row is looked up only once its class is in the build.
    EXPECT_EQ(LookupDeviceFactory(c.model), e->create ? e : nullptr) << c.model;
    // A code ends the search exactly when its row has no `create` function.
    EXPECT_EQ(EndsDeviceSearch(c.model), e->create == nullptr) << c.model;
  }
  // The factory initialises every class but one.
  for (size_t i = 0; i < count; ++i)
    EXPECT_EQ(table[i].callInitialize, std::string(table[i].className) != "CqltVX2Device") << table[i].model;
}

TEST(DeviceFactory, CodesWithoutClassEndTheSearch) {
  // These codes have no usable row: the lookup returns null and each ends the search. The list
  // includes negative, zero and large codes.
  for (ModelCode m : {21, 45, 55, 57, -1, 0, 300, 1000, 1001, 99999}) {
    EXPECT_EQ(LookupDeviceFactory(m), nullptr) << m;
    EXPECT_TRUE(EndsDeviceSearch(m)) << m;
  }
  // Every code a product id gives has a class except the three that end the search.
  size_t count = 0;
  const ProductIdEntry* ids = ProductIdTable(&count);
  size_t rows = 0;
  const DeviceFactoryEntry* table = DeviceFactoryTable(&rows);
  for (size_t i = 0; i < count; ++i) {
    bool hasRow = false;
    for (size_t r = 0; r < rows; ++r) hasRow = hasRow || table[r].model == ids[i].model;
    // These three product-id models are the only ones expected to have no factory row at all.
    const bool endsSearch = ids[i].model == 45 || ids[i].model == 55 || ids[i].model == 57;
    EXPECT_EQ(hasRow, !endsSearch) << ids[i].model;
  }
}

// A row with `kKeepSyncClass` keeps the previous sync class; any other row replaces it with its
// own, so 0 overrides an earlier 2.
TEST(DeviceFactory, SyncClassOfTheLastUnitFoundUnlessItKeeps) {
  // Fields in order: model, create, callInitialize, syncClass, className.
  const DeviceFactoryEntry keep{52, nullptr, true, kKeepSyncClass, "CQlt9xxDevice"};
  const DeviceFactoryEntry two{16, nullptr, true, 2, "CQlt738Device"};
  const DeviceFactoryEntry none{12, nullptr, true, 0, "CQlt9xxDevice"};
  EXPECT_EQ(NextSyncClass(keep, 1), 1);  // a code-7 unit, then a code-52 unit
  EXPECT_EQ(NextSyncClass(keep, 0), 0);  // a code-12 unit, then a code-52 unit
  EXPECT_EQ(NextSyncClass(two, 0), 2);
  EXPECT_EQ(NextSyncClass(none, 2), 0);
}

// The catalogue is keyed by model code. Codes 32 and 54 share a name, and code 10000 is absent
// although product id 0x0206 maps to it.
TEST(DeviceModelCatalog, HoldsEveryModelName) {
  const auto& catalog = DeviceModelCatalog();
  EXPECT_EQ(catalog.size(), 68u);
  EXPECT_EQ(catalog.at(0), "QLT614");
  EXPECT_EQ(catalog.at(22), "QX-VX");
  EXPECT_EQ(catalog.at(32), "Quelt Talvo");
  EXPECT_EQ(catalog.at(54), "Quelt Talvo");
  EXPECT_EQ(catalog.at(206), "Malorn 9610");
  EXPECT_EQ(catalog.at(300), "QLT918");
  EXPECT_EQ(catalog.at(1001), "NIELVIS");
  EXPECT_EQ(catalog.count(10000), 0u);
}
