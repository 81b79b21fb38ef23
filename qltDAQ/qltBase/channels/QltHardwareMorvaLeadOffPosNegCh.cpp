/*
 * Only the destructor is defined here; conversion is the base's y * 125.
 */
#include "qltBase/channels/QltHardwareMorvaLeadOffPosNegCh.h"

CQltHardwareMorvaLeadOffPosNegCh::~CQltHardwareMorvaLeadOffPosNegCh() = default;
