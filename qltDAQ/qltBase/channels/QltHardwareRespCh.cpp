/*
 * Only the destructor is defined; respiration is the derivative converter unchanged.
 */
#include "qltBase/channels/QltHardwareRespCh.h"

CQltHardwareRespCh::~CQltHardwareRespCh() = default;
