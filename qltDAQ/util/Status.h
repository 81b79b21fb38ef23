#pragma once
// Status codes shared by the exports, the core and the drivers. 0 is success.
namespace qlt {
enum Status : int {
  kOk = 0,
  kNoData = -3,                // no data yet
  kGasWaitEnded = -10,         // a gas-sensor warm-up or calibration was aborted, ran out or had no operator
  kValueOutOfRange = -12,      // a value the command's field cannot carry
  kModuleNotSupported = -11,   // operation not supported by a sensor module
  kNoSettingsMember = 5,       // no settings member in the archive
  kNotAvailable = 6,           // operation not available on this unit
  kNoUnit = 7,                 // no unit, no master or wrong unit
  kNotOpen = 8,                // unit not open
  kRequestFailed = 9,          // a vendor request failed
  kEmptySerial = 10,           // empty serial text
  kNotSupported = 11,          // not supported by this unit or its firmware
  kIdentityUnreadable = 13,    // identity block unreadable at initialisation
  kNoChannelEnabled = 14,
  kSettingsUnreadable = 16,
  kPipeFailure = 17,           // USB pipe failure (kept by the transport)
  kNoReadYet = 20,             // channel data asked before any read
  kInvalidMode = 22,
  kOutOfMemory = 23,
  kLevelOutOfRange = 24,       // an output level that is not finite or outside the output's range
  kHeaderChannelCount = 25,
  kBulkWriteFailed = 31,
  kOutputIndexRange = 41,
  kPlaybackStopped = 47,
  kSelfTestShortRead = 100,
  kStimulatorInfoUnreadable = 1002,
};
}  // namespace qlt
