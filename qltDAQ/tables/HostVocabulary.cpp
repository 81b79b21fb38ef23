// Menus and name lists of the host application: analysis-function menus, cursor measurement
// menus and names, sampling-speed labels, then the other short lists. A menu entry is either a
// single name or "group;item,item,...", stored whole.
#include "tables/SharedTables.h"
#include "tables/HostTables.h"

namespace qlt::tables {

// The lookup key is each whole entry, group and items together, so a catalogue must carry the
// whole string to translate any part of it. Item spaces stay as written: " Delta P-P" and " Remove
// Outliers" keep their leading space. Position for position this matches
// AnalysisFunctionShortMenu, and every group has the same number of items there, e.g. Periodic 17,
// Spirometry 10, Cardiac 10, EEG 17, EMG 11.
const wxString AnalysisFunctionMenu[26] = {
    Translated("Raw"),
    Translated("Periodic;Rate,Frequency,Period,CyclicMax,CyclicMin,CyclicMean,Max dV/dt,Min dV/dt,"
               "Mean dV/dt,RMS,Max-Min,Count, Delta P-P,OnTime,OffTime,DutyCycle,Envelop"),
    Translated("Integral;Standard,Absolute,Positive,Negative"),
    Translated("Derivative"),
    Translated("Spirometry;ATP Vol.- HumanBody,ATP Vol.- Syringe,STPD Vol.-HumanBody,"
               "VO2-Breath-by-Breath,VCO2-Breath-by-Breath,RER or RQ,Energy Estimate,BTPS Vol.Human,"
               "STPD Vol. Mixing Chamber,Ve Mixing chamber"),
    Translated("MultiPoint Calibration"),
    Translated("Channel Math"),
    Translated("Filter;FIR Filter,Notch Filter,Window"),
    Translated("Smoothing"),
    Translated("AutoCorrelation"),
    Translated("Power"),
    Translated("Cardiac;Lead III,Lead aVR,Lead aVL,Lead aVF,Angle,HRV Low Power,HRV High Power,"
               "HRV Total Power,QRS detector,Rate"),
    Translated("EEG;Alpha,Beta,Theta,Delta,Beta Low,Beta Mid,Beta High,Alpha Power,Beta Power,"
               "Theta Power,Delta Power,Beta Low Power,Beta Mid Power,Beta High Power,Gamma,"
               "Gamma Power,Indices"),
    Translated("Gain Telegraph"),
    Translated("DigitalInput;Raw,Frequency,Period,Time On,Time Off,Dutycycle,Count"),
    Translated("CrossTimeChannelCalculation"),
    Translated("TemplateMatch"),
    Translated("PVLoop;Parallel Volume,Vol.-Baan's Equation,Admittance Volume,Blood Conductance,"
               "Muscle Conductance,Wall Stress"),
    Translated("TimeShift Channel"),
    Translated("Event Marker;E1,E2,E3,E4,Correct Response"),
    Translated("Sonomicrometry;Volume, Remove Outliers"),
    Translated("Linearize Sensor;TM-610, TM-710,TM-BIO"),
    Translated("Pulse-Oximeter;PaO2, VX_SKEV_SpO2, VX_SKEV_Pulse"),
    Translated("EyeTracking;Velocity,AOI,PupilDiameter"),
    Translated("BioFeedback;Score"),
    Translated("EMG;Root Mean Square,Avg. Rectified Value,Teager-Kaiser energy,Threshold,"
               "Maximal Voluntary Contraction,Mean Frequency,Median Frequency,Peak Frequency,"
               "Total Power,Mean Power,Frequency Ratio")};

// Short forms of AnalysisFunctionMenu in the same 26 positions and the same item counts. Changing
// an entry or an item here without changing it there puts the two menus out of step.
const wxString AnalysisFunctionShortMenu[26] = {
    Translated("Raw"),
    Translated("Periodic;P.Rate,P.Freq.,P.Period,P.CyclicMax,P.CyclicMin,P.CyclicMean,P.Max dV/dt,"
               "P.Min dV/dt,P.Mean dV/dt, P.RMS,P.Max-Min, P.Count, Delta P-P,OnTime,OffTime,"
               "DutyCycle,Envelop"),
    Translated("Integral;Std. Int.,Abs. Int.,Pos. Int.,Neg. Int."),
    Translated("Derivative"),
    Translated("Spirometry;ATP Vol.Human,ATP Vol.Syringe,STPD Vol.Human,VO2-BbyB,VCO2-BbyB,"
               "RER or RQ,Watts,BTPS Vol.Human,STPD Vol.MC,Ve. MC"),
    Translated("MP Cal."),
    Translated("Ch. Math"),
    Translated("Filter;FIR Filter,Notch Filter,Window"),
    Translated("Smoothing"),
    Translated("AutoCorrelation"),
    Translated("Power"),
    Translated("Cardiac;Lead III,Lead aVR,Lead aVL,Lead aVF,Angle,HRV LP,HRV HP,HRV TP,QRS,Rate"),
    Translated("EEG;Alpha,Beta,Theta,Delta,Beta Low,Beta Mid,Beta High,Alpha Power,Beta Power,"
               "Theta Power,Delta Power,Beta LP,Beta MP,Beta HP,Gamma, Gamma Power,Indices"),
    Translated("Gain Telegraph"),
    Translated("DigitalInput;Din:Raw,Din:Freq,Din:Period,Din:TimeOn,Din:TimeOff,Din:Dutycycle,"
               "Din:Count"),
    Translated("XTimeCh"),
    Translated("Template"),
    Translated("PVLoop;V_p,V_Baan,V_admit,Gb,Gm,Stress"),
    Translated("TimeShift"),
    Translated("Event Marker;E1,E2,E3,E4,Correct Response"),
    Translated("Sonomicrometry;Vol,Remove Outliers"),
    Translated("Linearize Sensor;TM-610,TM-710,TM-BIO"),
    Translated("Pulse-Oximeter;PaO2,VX_SKEV_SpO2,VX_SKEV_Pulse"),
    Translated("EyeTracking;Velocity,AOI,PupilDia"),
    Translated("BioFeedback;Score"),
    Translated("EMG;RMS,ARV,TKE,Threshold,MVC,MNF,MDF,PKF,TTP,MNP,FR")};

// Unlike the analysis menus, each item list here ends with a comma, so a plain split on ',' gives
// an empty last field. General has 15 items, Derivative 5 and Integral(Area) 4.
const wxString XyCursorMeasurementMenu[3] = {
    Translated("General;Y1,Y2,X1,X2,Y2-Y1,X2-X1,MaxY, MinY,MeanY, MaxY-MinY,MaxX,MinX,MeanX,"
               "MaxX-MinX,Length,"),
    Translated("Derivative; dy1/dx1,dy2/dx2,Max dy/dx,Min dy/dx,Mean dy/dx,"),
    Translated("Integral(Area);Area wrt Ymin,Area wrt zero,Area wrt Y1,Area Loop,")};

// The same form as the XY menu, with power and frequency in place of Y and X. Each list also ends
// with a comma: General has 15 items and Integral(Area) 1.
const wxString SpectrumCursorMeasurementMenu[2] = {
    Translated("General;Power1,Power2,Freq1,Freq2,P2-P1,F2-F1,Max Power, Min Power,Mean Power, "
               "MaxP-MinP,Freq at Max Power,Freq at Min Power,Mean Freq.,Median Freq.,Dispersion,"),
    Translated("Integral(Area);Power between Cursors,")};

// Short forms of CursorMeasurementMenu, group for group and item for item: General 22, Derivative
// 5, Integral(Area) 6, NIBP 3, each list ending with a comma. The NIBP diastolic label holds its
// formula as text; with V1 = 120 and V2 = 93 it reads (3*93-120)/2 = 79.5. The parentheses hold no
// comma, so the item still splits whole.
const wxString CursorMeasurementShortMenu[4] = {
    Translated("General;Value1,Value2,Time1,Time2,V2-V1,T2-T1,Max,Min,Mean,Max-Min,Mark,Unit,RMS,"
               "StdDev,Events-#Zero Crossings,Time @ Max,Time @ Min,Max-Baseline,Min-Baseline,"
               "Tmax-T1,Tmin-T1, Baseline"),
    Translated("Derivative;dV1/dt,dV2/dt,Max dV/dt,Min dV/dt,Mean dV/dt,"),
    Translated("Integral(Area);Area,Abs. Area,Int,Abs Int,Area-Cursors,Abs. Area-Cursors,"),
    Translated("NIBP;Systolic(V1),Mean(V2),Diastolic((3*V2-V1)/2),")};

// The long forms, kept at the same positions as the short menu. "Time  at Cursor2" holds two
// spaces and is looked up exactly so.
const wxString CursorMeasurementMenu[4] = {
    Translated("General;Value at Cursor1,Value at Cursor2,Time at Cursor1,Time at Cursor2,"
               "Value at Cursor2-Value at Cursor1,Time  at Cursor2-Time at Cursor1,Maximum value,"
               "Minimum value,Mean value,Max-Min,Mark,Unit,RMS,StdDev,Events-#Zero Crossings,"
               "Time @ Max,Time @ Min,Max-Baseline,Min-Baseline,Tmax-T1,Tmin-T1, Baseline"),
    Translated("Derivative;Derivative at Cursor1,Derivative at Cursor2,Max Derivative,"
               "Min Derivative,Mean Derivative,"),
    Translated("Integral(Area);Area wrt Baseline,Abs. Area wrt Baseline,Int-Area wrt Zero,"
               "Abs Int-Abs Area wrt Zero,Area wrt Cursors,Abs. Area wrt Cursors,"),
    Translated("NIBP;Systolic(V1),Mean(V2),Diastolic((3*V2-V1)/2),")};

// Seven names, starting with the difference V2-V1 and not with V1.
const wxString CursorValueMeasurementNames[7] = {
    Translated("V2-V1"), Translated("V1"),  Translated("V2"),     Translated("Max"),
    Translated("Min"),   Translated("Mean"), Translated("Max-Min")};

// Seven extrema names, each translated on its own.
const wxString ExtremaMeasurementNames[7] = {
    Translated("Mean"),        Translated("Maximum"),  Translated("Minimum"),
    Translated("Time to Max"), Translated("Time to Min"), Translated("Peak Max"),
    Translated("Time to Peak")};

// Plain labels, never translated, rising in steps of 1, 2 and 5. Every third index is a power of
// ten: index 0 is "1", index 3 is "10" and index 9 is "1000". The last, index 19, is "2000000".
const wxString SamplingSpeedLabels[20] = {
    Plain("1"),      Plain("2"),      Plain("5"),       Plain("10"),      Plain("20"),
    Plain("50"),     Plain("100"),    Plain("200"),     Plain("500"),     Plain("1000"),
    Plain("2000"),   Plain("5000"),   Plain("10000"),   Plain("20000"),   Plain("50000"),
    Plain("100000"), Plain("200000"), Plain("500000"),  Plain("1000000"), Plain("2000000")};

// These names have the same wording as EEG menu items. That menu entry is looked up whole, though,
// so its translation of these words may differ from the ones here.
const wxString EegBandPowerNames[4] = {Translated("Alpha Power"), Translated("Beta Power"),
                                       Translated("Theta Power"), Translated("Delta Power")};

// The names are not unique: "Serial Port Device" sits at indexes 6 and 12 through 16, six times.
// Searching by name therefore cannot recover an index; the position alone tells them apart.
const wxString ExternalSensorNames[18] = {
    Translated("Ant+ HR Sensor"),
    Translated("Ant+ Bike Power Sensor"),
    Translated("Wii Balance Board"),
    Translated("Wii Remote"),
    Translated("Gazepoint EyeTracker"),
    Translated("CMS50D+ PulseOx"),
    Translated("Serial Port Device"),
    Translated("Ant+ BP Sensor"),
    Translated("Trackmaster"),
    Translated("Video Capture"),
    Translated("Ant+ Muscle Oxygen Sensor"),
    Translated("Serial Monitor"),
    Translated("Serial Port Device"),
    Translated("Serial Port Device"),
    Translated("Serial Port Device"),
    Translated("Serial Port Device"),
    Translated("Serial Port Device"),
    Translated("CMS50D_BT PulseOx")};

// Plain, so these four channel kinds read the same whatever catalogue is loaded.
const wxString ChannelKindNames[4] = {Plain("Analog Input"), Plain("Stimulator Output"),
                                      Plain("Digital Input"), Plain("Calculated Channel")};

// In order: four spaces, a tab, then comma, semicolon and colon, each followed by a space. Index 1
// is the tab.
const wxString SeparatorTexts[5] = {Plain("    "), Plain("\t"), Plain(", "), Plain("; "),
                                    Plain(": ")};

// Three time bases: time from the start of the file, from the start of the block, and time of day.
const wxString TimeBaseNames[3] = {Translated("TimeOfFile"), Translated("TimeOfBlock"),
                                   Translated("TimeOfDay")};

// Five reset modes in this order, each translated.
const wxString IntegratorResetModeNames[5] = {
    Translated("No Reset"),      Translated("Reset After"), Translated("Reset Every Cycle"),
    Translated("Time Constant"), Translated("Average")};

// Index 0 is User and index 1 is Timed.
const wxString UserTimedModeNames[2] = {Translated("User"), Translated("Timed")};

// Plain, untranslated names of the four windows.
const wxString WindowNames[4] = {Plain("Main Window"), Plain("Analysis Window"),
                                 Plain("XY Window"), Plain("FFT Window")};

}  // namespace qlt::tables
