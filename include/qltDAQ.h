/* qltDAQ: record from USB physiological data-acquisition units and drive their outputs.
 *
 * The whole interface is these 18 functions. Text crosses this boundary as UTF-8: paths passed
 * in are read as UTF-8, text handed out is copied into the caller's buffer with truncation and a
 * terminating zero byte. Integer results are status codes, 0 meaning success.
 *
 * Threads. Every function runs on the caller's thread, and the library expects one caller at a
 * time. A host that still calls from two threads (a Stop button on the UI thread while a read
 * loop runs on another) is safe: the functions are serialised on one library-wide lock that
 * hands over in the order the calls came, so a call from the second thread runs once the call
 * under way ends (one read of the loop), however fast the loop reads again. StopAcq,
 * CloseQueltDevice, FindHardware and StartAcq from another thread make a read that is waiting
 * for scans return at once before they run: 0 with the scans already there (fewer than asked),
 * or -3 when there are none.
 *
 * Files. Paths name regular files; a FIFO, a device or a directory is refused without blocking.
 *
 * Status codes and the functions that return them:
 *    0  success
 *   -3  no complete scan arrived (ReadDataFromDevice: the wait gave way to a stop, close,
 *       search or start from another thread, or 30 s passed without a byte while the unit's
 *       pipe stayed up; the playback device has not yet taken every recorded scan of the next
 *       output scan, which a read does only a bounded part of). A read that ends so with some
 *       scans, fewer than asked, returns 0 and sets numScans to the scans delivered.
 *    5  the settings archive has no member whose name contains "acq_setting.txt"
 *       (LoadConfiguration)
 *    6  the unit has no such operation (StartAcq, ReadDataFromDevice); the output has no
 *       constant-level mode, as the Morva-Stimulation's outputs, which play pulse programs
 *       only (SetAnalogOutputValue; nothing was changed)
 *    7  no unit: no open or search yet, no unit found, the unit is gone, or nothing acquiring
 *       (StartAcq, StopAcq, ReadDataFromDevice, ReadChannelData; FindHardware on an unexpected
 *       failure); SetAnalogOutputValue, SetAnalogOutputSequence and RefireAnalogOutput return
 *       it only before the first OpenQueltDevice, FindHardware or LoadConfiguration and after
 *       CloseQueltDevice (with no unit found they return 0, see below); StartAcq also when a
 *       recorder's plug-in sensor modules changed since the search so that other data would
 *       reach the channels recorded (the trace log names the port; search again)
 *    9  a request to the unit or to one of its plug-in sensor modules failed (StartAcq: a set-up
 *       request the unit did not take, the trace log names it; StopAcq: its stop request; a
 *       sensor module did not take its set-up, the trace log names the module and its port; the
 *       sensor hub did not get ready during the firmware update that QLTDAQ_HUB_FIRMWARE asks
 *       for; the stream is not started)
 *   10  the first unit found has an empty serial text (FindHardware)
 *   11  the output's unit cannot play the stimulator record: the six-output stimulator's pulse
 *       program needs more words than an output holds, the audio output's tone start delay or
 *       duration is not a number or beyond 65.535 s or its frequency outside 0-65535 Hz, or a
 *       table waveform has more than 255 entries or a repeat count outside 0-255
 *       (SetAnalogOutputSequence; the output keeps the record it had); a record that no unit
 *       judged when it was set (from the settings archive, or taken before FindHardware) and
 *       that its unit cannot play switched its output off at the start, and a fire does not
 *       play it (RefireAnalogOutput of such an output)
 *   14  no channel enabled on the only unit (StartAcq)
 *   16  settings unusable: the archive cannot be opened, is not a regular file, is larger than
 *       64 MB, is not a ZIP archive, is damaged, holds a settings member written as UTF-16
 *       text, or passes a bound of the archive walk (see the README) (LoadConfiguration); the
 *       sampling speed is not a positive number, the units of a chain make no common rate near
 *       it, an enabled channel has no record in the settings, or the sensor hub's firmware
 *       image that QLTDAQ_HUB_FIRMWARE names is refused (StartAcq); the playback device's
 *       recording is past a bound of the README or cannot be read, or it stopped early (a
 *       damaged member included) and its samples before that point were played
 *       (ReadDataFromDevice); the output's stimulator record asks for what no table can play:
 *       a sine or square wave of no positive frequency, a sine of fewer than 3 table points a
 *       period (above 6666 Hz on the QX-VX and VU-RA recorders, 3333 Hz on the high-speed
 *       ones) or a square whose half period is under one tick of its table (above 10 kHz with
 *       50 us ticks): nothing was sent, the output plays on what it had and does not start
 *       with the stream (RefireAnalogOutput); the stimulator record file is missing, is not a
 *       regular file of at most 16 MB or holds no record (SetAnalogOutputSequence; the output
 *       keeps the record it had)
 *   17  the unit's USB pipe failed: it was unplugged, or it sent nothing for the pipe's 5 s
 *       time-out (ReadDataFromDevice; a read waiting then first returns 0 with the scans that
 *       came, if any). The stream stays down, also when the unit sends again, until StopAcq
 *       and StartAcq.
 *   20  channel data asked before any read delivered scans (ReadChannelData)
 *   23  out of memory (any function with a status result)
 *   24  the output level is not a finite number inside the output's range as
 *       GetAnalogOutputVoltageRange gives it (SetAnalogOutputValue), or a level of the
 *       stimulator record file is not a finite number or one of its times or its frequency is
 *       not a number (SetAnalogOutputSequence); nothing was changed
 *   31  a bulk write to the unit failed (StartAcq: a sensor module's parameter block, as 9)
 *   Unit families may add codes of their own to StartAcq, ReadDataFromDevice and
 *   RefireAnalogOutput.
 *
 * Results per function:
 *   OpenQueltDevice, CloseQueltDevice: always true.
 *   FindHardware: 0, 10, 23 (7 on an unexpected failure).
 *   GetCurrentSamplingInfo, GetSamplingSpeed, GetNumChannels: always 0.
 *   GetNumAnalogInputModes, GetAnalogInputInfo, GetAnalogOutputVoltageRange: always 0. A
 *     channel, mode or output that does not exist (or no search yet) gives empty out-values:
 *     0 for numbers, 0 for both levels, "" for texts.
 *   LoadConfiguration: 0, 5, 16, 23.
 *   StartAcq: 0, 6, 7, 9, 14, 16, 23, 31 or a family's code (20 from the QLT724: the unit sent
 *     no scan within 0.99 s of its start). A set-up request the unit does not take gives 9
 *     and a trace line naming the request; a block the set-up writes that does not reach the
 *     unit gives 31; a unit that has left the bus, or whose place another unit took, gives 7
 *     and a trace line naming it.
 *   StopAcq: 0; 7 when acquiring without a unit, or a unit is gone from the bus; 9 when a unit
 *     did not take its stop request (the trace log names the unit and the request). Every
 *     unit is stopped on the library's side all the same: reads return 7 until a StartAcq,
 *     which sends the unit its start again, or a new search.
 *   ReadDataFromDevice: 0, -3, 6, 7, 16, 17, 23 or a family's code. It waits at most for the
 *     whole scans that `values` can hold (valuesLen / channels) and reports only the scans it
 *     wrote (a read cut short by another thread, the 30 s bound or a pipe failure: 0 with
 *     fewer scans; with none -3, or 17 for the pipe);
 *     before a successful StartAcq (also after a failed one) it returns 7 with 0 scans.
 *   ReadChannelData: 0, 7, 20.
 *   SetAnalogOutputValue: 0, 6, 7, 24. An output index that no unit has, or no unit found: 0,
 *     nothing changes, a trace line says so. While acquiring the level goes out at once. A level set before StartAcq
 *     or after StopAcq is kept in the output's record until StartAcq, which replaces it with
 *     the output's stimulator record of the settings: set a level meant for a recording after
 *     StartAcq.
 *   SetAnalogOutputSequence: 0, 7, 11, 16, 24. An output index without a record: 0, nothing is
 *     read, a trace line says so.
 *     Levels outside the output's range in the file are clamped to it. Before FindHardware has found a unit the
 *     record is taken (0, a trace line) and its unit judges it at StartAcq, as it judges the
 *     settings archive's records (see 11).
 *   RefireAnalogOutput: 0, 7, 11, 16 or a family's code (the first unit's refusal; the other
 *     units' outputs are fired all the same). No unit found, or an output index no unit has: 0,
 *     nothing is fired, a trace line says so. While acquiring it fires the
 *     output. Before StartAcq and after StopAcq it fires nothing but judges the output's
 *     record all the same and returns the refusal a fire would meet (a unit whose link stays
 *     open after the stop loads the record without firing it): 16 as above; 11 for a record
 *     from a settings archive, or set before the search, that the output's unit cannot play
 *     (see 11; such an output is left switched off at the start and never fired).
 *   SetDigitalOutput: always 0 (before a search or after a close nothing is sent). */
#ifndef QLTDAQ_H
#define QLTDAQ_H

#ifdef __cplusplus
extern "C" {
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 199901L
#include <stdbool.h>
#elif !defined(bool)
/* C89 has no bool: the functions' one-byte truth value (0 or 1) as an unsigned char. */
typedef unsigned char bool;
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
/* The speed a start records at: the speed asked, at most the units' limit, coerced to the
 * nearest rate the units' scan timers make (e.g. 3000 on a QLT918: 2985.07, 200 kHz over 67;
 * on a QLT610: 3030.303). */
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
