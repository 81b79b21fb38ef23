// Tables every source file of the host tables starts with: each file holds its own instance
// of the two heart-rate title tables (internal linkage), built before the file's own tables.
// They differ only at indexes 1, 8 and 9, in the placement of one blank.
#pragma once

#include "tables/HostText.h"

namespace qlt::tables {
namespace {

const wxString HeartRateColumnTitles[10] = {
    Translated("#"),          Translated("Time (min)"), Translated("Heart Rate"),
    Translated("RR (msec)"),  Translated("ETCO2"),      Translated("SPO2"),
    Translated("Pulse Amp."), Translated("Resp. Rate"), Translated("HRV Low(mWatt)"),
    Translated("HRV High(mWatt)")};

const wxString HeartRateColumnTitlesAlt[10] = {
    Translated("#"),          Translated("Time(min)"),  Translated("Heart Rate"),
    Translated("RR (msec)"),  Translated("ETCO2"),      Translated("SPO2"),
    Translated("Pulse Amp."), Translated("Resp. Rate"), Translated("HRV Low (mWatt)"),
    Translated("HRV High (mWatt)")};

}  // namespace
}  // namespace qlt::tables
