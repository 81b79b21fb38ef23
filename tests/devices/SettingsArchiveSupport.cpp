// The settings-archive helpers of the configuration tests (ZIP archives built in memory, a
// temporary directory), linked into this binary for the end-to-end tests.
#include "config/SettingsTestSupport.cpp"
