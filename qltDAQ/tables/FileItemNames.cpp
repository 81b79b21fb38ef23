/*
 * The five item names File, Block, Channel, Mark and Settings, each translated, in this order.
 */
#include "tables/SharedTables.h"
#include "tables/HostTables.h"

namespace qlt::tables {

const wxString FileItemNames[5] = {Translated("File"), Translated("Block"), Translated("Channel"),
                                   Translated("Mark"), Translated("Settings")};

}  // namespace qlt::tables
