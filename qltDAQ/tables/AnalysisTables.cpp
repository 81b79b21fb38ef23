// Tables of the host application's analysis modules, built in this order at load: the help
// pages, then the column tables module by module.
#include "tables/SharedTables.h"
#include "tables/HostTables.h"

namespace qlt::tables {

#include "tables/HelpPages.inc"
#include "tables/PeriodicCycleTables.inc"
#include "tables/MetabolicTables.inc"
#include "tables/DoseResponseRespirationTables.inc"
#include "tables/CalciumTransientTables.inc"
#include "tables/EcgTables.inc"
#include "tables/ErpErgTables.inc"
#include "tables/BloodPressureTables.inc"
#include "tables/PvLoopTables.inc"
#include "tables/SpikeContractionTables.inc"

}  // namespace qlt::tables
