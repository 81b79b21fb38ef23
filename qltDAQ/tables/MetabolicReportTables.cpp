// Sections of the host application's metabolic report and the kinds of ergometer.
#include "tables/SharedTables.h"
#include "tables/HostTables.h"

namespace qlt::tables {

// Twenty-three report sections in index order. Five text parts run from Introduction at 0 to
// Normative Data at 4, seventeen graphs run from 5 (RER, VO2, VCO2 vs Time) to 21 (Trend VCO2),
// and Table is at 22.
const wxString MetabolicReportSections[23] = {
    Translated("Introduction"),
    Translated("Test Conditions"),
    Translated("Zones"),
    Translated("Results"),
    Translated("Normative Data"),
    Translated("Graph: RER,VO2,VCO2 vs Time"),
    Translated("Graph: VCO2 vs VO2"),
    Translated("Graph: VE vs VO2"),
    Translated("Graph: VE vs VCO2"),
    Translated("Graph: HR,VCO2 vs VO2"),
    Translated("Graph: TV vs VE"),
    Translated("Graph: VE vs Watts"),
    Translated("Graph: HR,VO2 vs Watts"),
    Translated("Graph: VO2,VCO2 vs Watts"),
    Translated("Graph: VE,VO2,VCO2 vs Watts"),
    Translated("Graph: REE vs Watts"),
    Translated("Graph: % Fat"),
    Translated("Graph: % Fat vs HR"),
    Translated("Graph: Custom"),
    Translated("Graph: Trend HR"),
    Translated("Graph: Trend VO2"),
    Translated("Graph: Trend VCO2"),
    Translated("Table")};

// Four ergometer kinds: Treadmill 0, Bike 1, Ergometer 2 as a kind of its own, and None at 3 for a
// test without one.
const wxString ErgometerTypes[4] = {Translated("Treadmill"), Translated("Bike"),
                                    Translated("Ergometer"), Translated("None")};

}  // namespace qlt::tables
