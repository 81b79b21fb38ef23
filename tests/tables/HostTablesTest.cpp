// The host-application tables: lengths, texts as written (no catalogue is active, so every
// translated text holds its literal), element kinds where they differ, and page structure.
#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <iterator>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tables/HostTables.h"
#include "tables/SharedTables.h"

namespace qlt::tables {
namespace {

// Converts through UTF-8, so table entries are compared with the expected texts byte for byte,
// including entries that hold non-ASCII characters.
std::string U8(const wxString& s) { return std::string(s.utf8_str()); }

// One expectation per row. `size` is the table's real element count and `expectedSize` is the
// count the test demands; `index` is checked against the real size before the table is read.
struct TableCase {
  const char* name;
  const wxString* table;
  size_t size;
  size_t expectedSize;
  size_t index;
  const char* text;  // UTF-8
};

// `#t` gives the table's name for the failure trace. `std::size(t)` compiles only when `t` is an
// array whose bound is visible here, so a table declared as a bare pointer breaks this test at
// build time.
#define TABLE(t, n, i, s) TableCase{#t, t, std::size(t), n, i, s}

// Leading and trailing blanks are part of every expected text. A table listed twice is sampled at
// two indices, usually including its last one. Matching tables need not have the same length:
// CalciumTransientColumnUnits has 18 entries while its titles have 19.
TEST(HostTables, LengthsAndTextsAsWritten) {
  const TableCase cases[] = {
      TABLE(FileItemNames, 5, 0, "File"),
      TABLE(FileItemNames, 5, 4, "Settings"),
      TABLE(PeriodicCycleColumnTitles, 25, 5, " Max "),
      TABLE(PeriodicCycleShortColumnTitles, 25, 11, "Plto"),
      TABLE(PeriodicCycleColumnUnits, 25, 16, "mV/sec"),
      TABLE(PeriodicCycleColumnUnits, 25, 15, "mV/s"),
      TABLE(MetabolicMixingChamberColumnTitles, 21, 16, "Heart Rate (HR)"),
      TABLE(MetabolicMixingChamberShortColumnTitles, 21, 7, "  REE   "),
      TABLE(MetabolicMixingChamberColumnUnits, 21, 20, ""),
      TABLE(MetabolicBreathColumnTitles, 22, 17, "Fat %"),
      TABLE(MetabolicBreathShortColumnTitles, 22, 0, "Sel "),
      TABLE(MetabolicBreathColumnUnits, 22, 15, " Watts "),
      TABLE(MetabolicBreathColumnUnits, 22, 21, ""),
      TABLE(DoseResponseColumnTitles, 7, 1, "Concentration"),
      TABLE(DoseResponseShortColumnTitles, 7, 1, "Conc."),
      TABLE(RespirationColumnTitles, 15, 14, ""),
      TABLE(RespirationShortColumnTitles, 15, 8, "Exp T"),
      TABLE(RespirationColumnUnits, 15, 12, "mmHg.s/Liters"),
      TABLE(CalciumTransientColumnTitles, 19, 7, "Mean "),
      TABLE(CalciumTransientShortColumnTitles, 19, 18, "dPdT B"),
      TABLE(CalciumTransientColumnUnits, 18, 12, "msec"),
      TABLE(CalciumTransientColumnUnits, 18, 17, "uM/sec"),
      TABLE(EcgColumnTitles, 36, 2, "Heart Rate "),
      TABLE(EcgColumnTitles, 36, 35, "IsoElectric Amp"),
      TABLE(EcgShortColumnTitles, 36, 35, "IsoAmp"),
      TABLE(ErpColumnTitles, 18, 4, "Time @Min "),
      TABLE(ErpColumnTitles, 18, 17, "C6 time"),
      TABLE(ErgColumnTitles, 29, 28, "T(P11)"),
      TABLE(ErgColumnUnits, 29, 6, ""),
      TABLE(BloodPressureColumnTitles, 138, 60, "P3:Max Pressure (Pmax)"),
      TABLE(BloodPressureShortColumnTitles, 138, 60, "P3:Pmax"),
      TABLE(BloodPressureColumnUnits, 138, 60, "mmHg"),
      TABLE(BloodPressureColumnTitles, 138, 111, "P4:IsoVolumetric Time"),
      TABLE(BloodPressureShortColumnTitles, 138, 111, "P4:IVT"),
      TABLE(BloodPressureColumnUnits, 138, 137, "-"),
      TABLE(PvLoopColumnTitles, 31, 8, "MIn dP/dt (dPmin)"),
      TABLE(PvLoopShortColumnTitles, 31, 0, " # "),
      TABLE(PvLoopShortColumnTitles, 31, 2, " HR  "),
      TABLE(PvLoopShortColumnTitles, 31, 19, "  EA   "),
      TABLE(PvLoopColumnUnits, 31, 18, "mWatt/(uL*uL)"),
      TABLE(SpikeSortingColumnTitles, 12, 7, "S:Period"),
      TABLE(SpikeSortingColumnUnits, 12, 0, ""),
      TABLE(SpikeSortingColumnUnits, 12, 2, "\xC2\xB5s"),
      TABLE(ContractionColumnTitles, 13, 12, "Dias. Area"),
      TABLE(ContractionColumnUnits, 13, 1, "hh::mm::ss"),
      TABLE(StimulatorWaveformNames, 20, 0, "Off"),
      TABLE(StimulatorWaveformNames, 20, 9, "Custom_Time_Voltage"),
      TABLE(StimulatorWaveformNames, 20, 19, "Analog Ch. TTL out"),
      TABLE(AnalysisFunctionMenu, 26, 21, "Linearize Sensor;TM-610, TM-710,TM-BIO"),
      TABLE(AnalysisFunctionShortMenu, 26, 21, "Linearize Sensor;TM-610,TM-710,TM-BIO"),
      TABLE(AnalysisFunctionShortMenu, 26, 25, "EMG;RMS,ARV,TKE,Threshold,MVC,MNF,MDF,PKF,TTP,MNP,FR"),
      TABLE(XyCursorMeasurementMenu, 3, 1, "Derivative; dy1/dx1,dy2/dx2,Max dy/dx,Min dy/dx,Mean dy/dx,"),
      TABLE(SpectrumCursorMeasurementMenu, 2, 1, "Integral(Area);Power between Cursors,"),
      TABLE(CursorMeasurementShortMenu, 4, 3, "NIBP;Systolic(V1),Mean(V2),Diastolic((3*V2-V1)/2),"),
      TABLE(CursorMeasurementMenu, 4, 3, "NIBP;Systolic(V1),Mean(V2),Diastolic((3*V2-V1)/2),"),
      TABLE(CursorValueMeasurementNames, 7, 0, "V2-V1"),
      TABLE(ExtremaMeasurementNames, 7, 6, "Time to Peak"),
      TABLE(SamplingSpeedLabels, 20, 6, "100"),
      TABLE(SamplingSpeedLabels, 20, 19, "2000000"),
      TABLE(EegBandPowerNames, 4, 3, "Delta Power"),
      TABLE(ExternalSensorNames, 18, 16, "Serial Port Device"),
      TABLE(ExternalSensorNames, 18, 17, "CMS50D_BT PulseOx"),
      TABLE(ChannelKindNames, 4, 3, "Calculated Channel"),
      TABLE(SeparatorTexts, 5, 0, "    "),
      TABLE(SeparatorTexts, 5, 1, "\t"),
      TABLE(SeparatorTexts, 5, 4, ": "),
      TABLE(TimeBaseNames, 3, 2, "TimeOfDay"),
      TABLE(IntegratorResetModeNames, 5, 2, "Reset Every Cycle"),
      TABLE(UserTimedModeNames, 2, 1, "Timed"),
      TABLE(WindowNames, 4, 3, "FFT Window"),
      TABLE(MacroCommandCategories, 15, 7, "SpreadSheet"),
      TABLE(MacroColourNames, 9, 3, "Green "),
      TABLE(MacroColourNames, 9, 8, "Spreadsheet"),
      TABLE(MacroMonitorTypes, 2, 1, "VX-SKEV"),
      TABLE(MacroAssignmentOperators, 3, 1, "inc by"),
      TABLE(MacroComparisonSigns, 3, 2, "<"),
      TABLE(MacroStimulatorCommands, 18, 14, "S1S2 period"),
      TABLE(MetabolicReportSections, 23, 16, "Graph: % Fat"),
      TABLE(MetabolicReportSections, 23, 22, "Table"),
      TABLE(ErgometerTypes, 4, 3, "None"),
  };
  // The trace labels each failure with its table and index, as in `FileItemNames[4]`.
  for (const TableCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "[" + std::to_string(c.index) + "]");
    // This is a non-fatal check, so a length mismatch still lets the text check below report.
    EXPECT_EQ(c.size, c.expectedSize);
    // This stops the test before indexing past the table's real end when the `index` column is
    // wrong.
    ASSERT_LT(c.index, c.size);
    EXPECT_EQ(U8(c.table[c.index]), c.text);
  }
  // The format string keeps its trailing blank.
  EXPECT_EQ(U8(FloatFieldFormat), "%f ");
}

// This compares the first 10 entries by content; only entries 1, 8 and 9 may differ between the
// two tables.
TEST(HostTables, HeartRateTitlesDifferOnlyAtOneEightNine) {
  for (size_t i = 0; i < 10; ++i) {
    const bool differs = i == 1 || i == 8 || i == 9;
    EXPECT_EQ(HeartRateColumnTitles[i] != HeartRateColumnTitlesAlt[i], differs) << i;
  }
  // This pins the text of one of the differing entries.
  EXPECT_EQ(U8(HeartRateColumnTitlesAlt[8]), "HRV Low (mWatt)");
}

// Units 8 through 85 must equal the unit 26 places later, so entries 8 through 111 repeat in
// blocks of 26. For example, c = 85 compares entry 85 with entry 111, the last one reached.
TEST(HostTables, BloodPressureBlocksRepeatAndTitlesAreDistinct) {
  for (size_t c = 8; c <= 85; ++c) EXPECT_EQ(BloodPressureColumnUnits[c], BloodPressureColumnUnits[c + 26]) << c;
  for (const wxString* table : {BloodPressureColumnTitles, BloodPressureShortColumnTitles}) {
    // A set built from all 138 titles keeps 138 only when no two titles are equal; any duplicate
    // shrinks it.
    std::set<wxString> distinct(table, table + 138);
    EXPECT_EQ(distinct.size(), 138u);
  }
  size_t hash = 0, degC = 0;
  for (const wxString& unit : BloodPressureColumnUnits) {
    // Each comparison adds 1 on a match and 0 otherwise.
    hash += unit == "#";
    degC += unit == "degC";
  }
  EXPECT_EQ(hash, 25u);
  EXPECT_EQ(degC, 12u);
}

// Counts non-overlapping occurrences, because each search resumes at the end of the previous
// match. For example, `Count("aaaa", "aa")` is 2, not 3.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// For each help page this checks the exact title element, the number of `<tr` substrings, whether
// a doctype appears, that the page is a single line, whether it ends in a blank, and that it is
// pure ASCII.
TEST(HostTables, HelpPagesKeepTheirForm) {
  struct Page {
    const wxString* page;
    const char* title;
    size_t rows;
    bool doctype;
    bool trailingBlank;
  };
  // Two pages share the title "Calcium Transients Algorithms", so the title alone does not tell
  // them apart; the last check in this test does.
  const Page pages[] = {
      {&EcgHelpPage, "ECG Algorithms", 34, true, false},
      {&PvLoopHelpPage, "PVLoop Algorithms", 31, true, false},
      {&PeriodicCycleHelpPage, "Calcium Transients Algorithms", 17, true, false},
      {&ErgHelpPage, "ERG Algorithms", 4, true, true},
      {&MetabolicBreathHelpPage, "Metabolic BbyB Algorithms", 17, true, false},
      {&MetabolicMixingChamberHelpPage, "Metabolic Mixing Chamber Algorithms", 12, true, false},
      {&DoseResponseHelpPage, "Dose Response Algorithms", 0, true, false},
      {&SpikeSortingHelpPage, "Spike Sorting Algorithms", 12, true, false},
      {&CalciumTransientHelpPage, "Calcium Transients Algorithms", 16, false, false},
      {&RespirationHelpPage, "Respiration Algorithms", 12, true, true},
      {&BloodPressureHelpPage, "BP Algorithms", 31, true, false},
      {&ErpHelpPage, "ERP Algorithms", 4, true, false},
      {&ContractionHelpPage, "Lymphatic Contractions Algorithms", 14, false, false},
  };
  for (const Page& p : pages) {
    const std::string html = U8(*p.page);
    SCOPED_TRACE(p.title);
    // The title must appear wrapped in its own tags, not merely somewhere in the text.
    EXPECT_NE(html.find(std::string("<title>") + p.title + "</title>"), std::string::npos);
    EXPECT_EQ(Count(html, "<tr"), p.rows);
    EXPECT_EQ(html.find("<!DOCTYPE") != std::string::npos, p.doctype);
    // `find_first_of` matches either character, so `npos` means neither CR nor LF occurs.
    EXPECT_EQ(html.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(html.back() == ' ', p.trailingBlank);
    if (p.page != &SpikeSortingHelpPage) {
      // A byte with its top bit clear is 7-bit ASCII. The spike-sorting page is exempt because it
      // holds the two-byte sequence counted just below.
      EXPECT_TRUE(std::all_of(html.begin(), html.end(), [](char ch) { return (ch & 0x80) == 0; }));
    }
  }
  EXPECT_EQ(Count(U8(SpikeSortingHelpPage), "\xC2\xA0"), 7u);
  // The spike-sorting page carries the doctype text twice.
  EXPECT_EQ(Count(U8(SpikeSortingHelpPage), "<!DOCTYPE"), 2u);
  EXPECT_EQ(Count(U8(ContractionHelpPage), "\t"), 1u);
  // The empty body fits this page's expected count of 0 rows.
  EXPECT_NE(U8(DoseResponseHelpPage).find("<body></body>"), std::string::npos);
  // This compares the full contents of the two pages that share a title.
  EXPECT_NE(PeriodicCycleHelpPage, CalciumTransientHelpPage);
}

// Sixteen macro help pages: each is wrapped in `<html><body>` and `</body></html>`, has no CR or
// LF, and has a page-specific count of `<br>`. Only page 1 has a tab, and only page 15 uses
// `&ldquo;`.
TEST(HostTables, MacroHelpPagesKeepTheirForm) {
  // This holds the expected `<br>` count for each page, indexed by page number.
  const size_t lineBreaks[16] = {0, 0, 2, 2, 12, 2, 10, 11, 2, 2, 1, 1, 1, 1, 1, 3};
  for (size_t i = 0; i < 16; ++i) {
    const std::string html = U8(MacroCategoryHelpPages[i]);
    SCOPED_TRACE(i);
    // `rfind(prefix, 0)` can only match at position 0, so a result of 0 means the page starts with
    // the prefix.
    EXPECT_EQ(html.rfind("<html><body>", 0), 0u);
    // 14 is the length of `</body></html>`, so this compares the page's tail.
    EXPECT_EQ(html.substr(html.size() - 14), "</body></html>");
    EXPECT_EQ(Count(html, "<br>"), lineBreaks[i]);
    EXPECT_EQ(Count(html, "\t"), i == 1 ? 1u : 0u);
    EXPECT_EQ(html.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(html.find("&ldquo;") != std::string::npos, i == 15);
  }
  EXPECT_EQ(Count(U8(MacroCategoryHelpPages[0]), "<li>"), 8u);
  EXPECT_EQ(Count(U8(MacroCategoryHelpPages[1]), "<li>"), 5u);
  EXPECT_EQ(Count(U8(MacroCategoryHelpPages[15]), "<li>"), 10u);
  // The list item keeps its blank before the closing tag.
  EXPECT_NE(U8(MacroCategoryHelpPages[15]).find("<li>Wait </li>"), std::string::npos);
}

TEST(HostTables, StaticsAsWritten) {
  // The load timestamp carries no milliseconds and is no later than the current second.
  EXPECT_EQ(LoadTimeStamp.GetMillisecond(), 0);
  EXPECT_LE(LoadTimeStamp.GetTicks(), std::time(nullptr));
  // Each colour is compared with an explicit alpha of 255.
  EXPECT_EQ(PaleGreenColour, wxColour(200, 255, 200, 255));
  EXPECT_EQ(PaleRedColour, wxColour(255, 200, 200, 255));
  EXPECT_EQ(SoftBlueColour, wxColour(120, 120, 255, 255));
  EXPECT_EQ(BlackColourCopy, wxColour(0, 0, 0, 255));
}

// The library can be loaded, unloaded and loaded again; it stays resident, tables and all.
TEST(HostTables, LibraryLoadsUnloadsAndLoadsAgain) {
  // The second round shows that after `dlclose` the library can be opened again and its entry
  // points still work.
  for (int round = 0; round < 2; ++round) {
    // `RTLD_NOW` resolves every symbol at load, and `RTLD_LOCAL` keeps them out of the global
    // symbol namespace.
    void* lib = dlopen(QLTDAQ_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    // `dlerror` supplies the loader's reason for the failure message.
    ASSERT_NE(lib, nullptr) << dlerror();
    using OpenFn = bool (*)(const char*);
    using CloseFn = bool (*)();
    // `dlsym` returns `void*`, which is cast to the exported function's signature.
    auto open = reinterpret_cast<OpenFn>(dlsym(lib, "OpenQueltDevice"));
    auto close = reinterpret_cast<CloseFn>(dlsym(lib, "CloseQueltDevice"));
    ASSERT_NE(open, nullptr);
    ASSERT_NE(close, nullptr);
    // Opening with a null argument must succeed; the result of the close call is not checked.
    EXPECT_TRUE(open(nullptr));
    close();
    // `dlclose` returns 0 on success.
    EXPECT_EQ(dlclose(lib), 0);
  }
}

}  // namespace
}  // namespace qlt::tables
