// Colours of the host application.
#include "tables/SharedTables.h"
#include "tables/HostTables.h"

#include <wx/gdicmn.h>

namespace qlt::tables {

const wxColour PaleGreenColour(200, 255, 200, 255);
const wxColour PaleRedColour(255, 200, 200, 255);
const wxColour SoftBlueColour(120, 120, 255, 255);
// A copy of the toolkit's stock black (made on demand by the toolkit).
const wxColour BlackColourCopy = *wxBLACK;

}  // namespace qlt::tables
