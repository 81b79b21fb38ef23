// The host application's constant tables: column titles, short titles and units of its
// analysis modules, help pages, menus, name lists, colours. The library builds them while it
// is loaded and destroys them while it is unloaded; nothing in the library reads them and
// none is exported (they have hidden visibility). Declared here for their definitions and
// for the tests.
#pragma once

#include <wx/colour.h>
#include <wx/datetime.h>
#include <wx/string.h>

namespace qlt::tables {

extern const wxString FileItemNames[5];

// Analysis help pages.
extern const wxString EcgHelpPage;
extern const wxString PvLoopHelpPage;
extern const wxString PeriodicCycleHelpPage;
extern const wxString ErgHelpPage;
extern const wxString MetabolicBreathHelpPage;
extern const wxString MetabolicMixingChamberHelpPage;
extern const wxString DoseResponseHelpPage;
extern const wxString SpikeSortingHelpPage;
extern const wxString CalciumTransientHelpPage;
extern const wxString RespirationHelpPage;
extern const wxString BloodPressureHelpPage;
extern const wxString ErpHelpPage;
extern const wxString ContractionHelpPage;

// Periodic-cycle analysis.
extern const wxString PeriodicCycleColumnTitles[25];
extern const wxString PeriodicCycleShortColumnTitles[25];
extern const wxString PeriodicCycleColumnUnits[25];

// Metabolic analyses.
extern const wxString MetabolicMixingChamberColumnTitles[21];
extern const wxString MetabolicMixingChamberShortColumnTitles[21];
extern const wxString MetabolicMixingChamberColumnUnits[21];
extern const wxString MetabolicBreathColumnTitles[22];
extern const wxString MetabolicBreathShortColumnTitles[22];
extern const wxString MetabolicBreathColumnUnits[22];

// Dose-response and respiration analyses.
extern const wxString DoseResponseColumnTitles[7];
extern const wxString DoseResponseShortColumnTitles[7];
extern const wxString RespirationColumnTitles[15];
extern const wxString RespirationShortColumnTitles[15];
extern const wxString RespirationColumnUnits[15];

// Calcium-transient (cycle-shape) analysis.
extern const wxString CalciumTransientColumnTitles[19];
extern const wxString CalciumTransientShortColumnTitles[19];
extern const wxString CalciumTransientColumnUnits[18];

// ECG analysis.
extern const wxString EcgColumnTitles[36];
extern const wxString EcgShortColumnTitles[36];

// ERP and ERG analyses.
extern const wxString ErpColumnTitles[18];
extern const wxString ErgColumnTitles[29];
extern const wxString ErgColumnUnits[29];

// Multi-channel blood-pressure analysis.
extern const wxString BloodPressureColumnTitles[138];
extern const wxString BloodPressureShortColumnTitles[138];
extern const wxString BloodPressureColumnUnits[138];

// PV-loop analysis.
extern const wxString PvLoopColumnTitles[31];
extern const wxString PvLoopShortColumnTitles[31];
extern const wxString PvLoopColumnUnits[31];

// Spike-sorting and contraction analyses.
extern const wxString SpikeSortingColumnTitles[12];
extern const wxString SpikeSortingColumnUnits[12];
extern const wxString ContractionColumnTitles[13];
extern const wxString ContractionColumnUnits[13];

// Stimulator waveform names, one per waveform type code of the stimulator record.
extern const wxString StimulatorWaveformNames[20];

// Analysis-function menus and cursor lists.
extern const wxString AnalysisFunctionMenu[26];
extern const wxString AnalysisFunctionShortMenu[26];
extern const wxString XyCursorMeasurementMenu[3];
extern const wxString SpectrumCursorMeasurementMenu[2];
extern const wxString CursorMeasurementShortMenu[4];
extern const wxString CursorMeasurementMenu[4];
extern const wxString CursorValueMeasurementNames[7];
extern const wxString ExtremaMeasurementNames[7];
extern const wxString SamplingSpeedLabels[20];

// Other host lists and statics.
extern const wxString EegBandPowerNames[4];
extern const wxString ExternalSensorNames[18];
extern const wxString ChannelKindNames[4];
extern const wxString SeparatorTexts[5];
extern const wxString TimeBaseNames[3];
extern const wxString IntegratorResetModeNames[5];
extern const wxString UserTimedModeNames[2];
extern const wxString WindowNames[4];
extern const wxString FloatFieldFormat;
extern const wxDateTime LoadTimeStamp;
extern const wxColour PaleGreenColour;
extern const wxColour PaleRedColour;
extern const wxColour SoftBlueColour;
extern const wxColour BlackColourCopy;

// Macro editor.
extern const wxString MacroCommandCategories[15];
extern const wxString MacroCategoryHelpPages[16];
extern const wxString MacroColourNames[9];
extern const wxString MacroMonitorTypes[2];
extern const wxString MacroAssignmentOperators[3];
extern const wxString MacroComparisonSigns[3];
extern const wxString MacroStimulatorCommands[18];

// Metabolic report.
extern const wxString MetabolicReportSections[23];
extern const wxString ErgometerTypes[4];

}  // namespace qlt::tables
