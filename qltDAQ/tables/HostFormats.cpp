// Single objects of the host application: a number format and the moment the library loaded.
#include "tables/SharedTables.h"
#include "tables/HostTables.h"

#include <ctime>

namespace qlt::tables {

namespace {

// The current local time in whole seconds.
wxDateTime LoadMoment() {
  wxDateTime moment(static_cast<time_t>(std::time(nullptr)));
  moment.SetMillisecond(0);
  return moment;
}

}  // namespace

const wxString FloatFieldFormat = Plain("%f ");
const wxDateTime LoadTimeStamp = LoadMoment();

}  // namespace qlt::tables
