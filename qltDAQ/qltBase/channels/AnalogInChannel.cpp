/*
 * Gives the analog-input channel its defaulted destructor, declared in the header.
 */
#include "qltBase/channels/AnalogInChannel.h"

CAnalogInChannel::~CAnalogInChannel() = default;
