/*
 * Supplies the out-of-line destructor; conversion stays the inherited gain-and-offset calibration.
 */
#include "qltBase/channels/QltHardwareTreloRespCh.h"

CQltHardwareTreloRespCh::~CQltHardwareTreloRespCh() = default;
