/* qltDAQ: record from USB physiological data-acquisition units and drive their outputs.
 *
 * The whole interface is these 18 functions. Every function runs on the caller's thread and
 * expects one caller at a time. Text crosses this boundary as UTF-8: paths passed in are read
 * as UTF-8, text handed out is copied into the caller's buffer with truncation and a
 * terminating zero byte. Integer results are status codes, 0 meaning success. */
#ifndef QLTDAQ_H
#define QLTDAQ_H

#ifdef __cplusplus
extern "C" {
#else
#include <stdbool.h>
#endif

#if defined(QLTDAQ_BUILDING_LIBRARY)
#define QLTDAQ_API __attribute__((visibility("default")))
#else
#define QLTDAQ_API
#endif

/* Opening and closing. */
QLTDAQ_API bool OpenQueltDevice(const char* traceLogPath);
QLTDAQ_API bool CloseQueltDevice(void);

/* Discovery and description. */
QLTDAQ_API int FindHardware(int* modelCode, char* name, int nameLen, char* instance, int instanceLen);
QLTDAQ_API int GetCurrentSamplingInfo(float* speed, int* numChannels);
QLTDAQ_API int GetSamplingSpeed(float* maxSpeed, float* unitValue, char* flag);
QLTDAQ_API int GetNumChannels(int* numAnalog, int* numDacs, int* numDigIn, int* numDigOut);
QLTDAQ_API int GetNumAnalogInputModes(unsigned int channel, int* numModes);
QLTDAQ_API int GetAnalogInputInfo(unsigned int channel, int mode, float* rangeHigh, float* rangeLow,
                                  float* highPassHz, float* lowPassHz, char* units, unsigned int unitsLen,
                                  char* modeName, unsigned int modeNameLen);
QLTDAQ_API int GetAnalogOutputVoltageRange(unsigned int dac, int* maxLevel, int* minLevel, char* units,
                                           unsigned int unitsLen);

/* Configuration. */
QLTDAQ_API int LoadConfiguration(const char* path);

/* Acquisition. */
QLTDAQ_API int StartAcq(unsigned int scansPerRead);
QLTDAQ_API int StopAcq(void);
QLTDAQ_API int ReadDataFromDevice(int* numScans, int* markerScan, char* markText, int markTextLen, float* values,
                                  int valuesLen);
QLTDAQ_API int ReadChannelData(int channel, float* values, unsigned int* count);

/* Outputs. */
QLTDAQ_API int SetAnalogOutputValue(int dac, float value);
QLTDAQ_API int SetAnalogOutputSequence(unsigned int dac, const char* path);
QLTDAQ_API int RefireAnalogOutput(int dac);
QLTDAQ_API int SetDigitalOutput(unsigned int bits);

#ifdef __cplusplus
}
#endif

#endif /* QLTDAQ_H */
