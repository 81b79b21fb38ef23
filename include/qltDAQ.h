/* qltDAQ: record from USB physiological data-acquisition units and drive their outputs.
 *
 * The whole interface is these 18 functions. Text crosses this boundary as UTF-8: paths passed
 * in are read as UTF-8, text handed out is copied into the caller's buffer with truncation and a
 * terminating zero byte. Integer results are status codes, 0 meaning success.
 *
 * Threads. Every function runs on the caller's thread, and a host may call from several threads
 * (a read loop on one, a UI thread that sets levels and asks for descriptions on another). A
 * read waiting for its scans holds no other call back: a call from another thread runs while it
 * waits, and the read then waits on for the scans it would have had. A stop, close, search,
 * start or load (StopAcq, CloseQueltDevice, FindHardware, StartAcq, LoadConfiguration) from
 * another thread cuts short the reads waiting when it begins, then runs: each such read returns
 * at once, 0 with the scans already there (fewer than asked), or -3 when there are none. Two
 * reads take turns, and the other calls run one at a time, in the order they came. Opening on
 * one thread and closing on another, and two copies of the library in one process opening and
 * closing at once, are safe too (docs/reads-and-threads.md).
 *
 * Process. Load the library with dlopen (or link it); dlmopen into a new namespace is not
 * supported. The process may exit at any time, also with a call under way on another thread:
 * the exit waits up to 5 s for the calls under way (a long load, warm-up or firmware transfer
 * leaves at once with a failure), closes what was left open as CloseQueltDevice would (a
 * recording under way ends with every unit's stop), and the process ends with the host's
 * status; with a call still under way after the wait it sends the units nothing. A call made
 * on another thread after that never returns. That is an exit through exit() (a return from
 * main); quick_exit(), _Exit() and _exit() do none of this (the library registers no
 * at_quick_exit handler): a recording under way is not stopped, its units sample on (an output
 * plays on) until a host stops or starts them again, so call CloseQueltDevice first. An exit from a signal handler that landed inside
 * a call, or from a host's event handler that a prompt of the library runs, waits for nothing
 * and sends the units nothing (a recording under way is not stopped).
 * A call on a thread already inside a call runs only from the host's own event handlers while
 * a prompt of the library is up, and there CloseQueltDevice, FindHardware, LoadConfiguration,
 * StartAcq and StopAcq, which would pull what the interrupted call uses from under it, return
 * at once and change nothing (true, or 7, with a trace line); anywhere else (a signal handler,
 * an at_quick_exit handler, and the thread-locals' destructors, exit handlers and static
 * destructors that an exit inside a call runs) every call returns at once: true, or 7 (see
 * docs/reads-and-threads.md). A thread-local's destructor run as its thread ends is inside no
 * call, and its calls run in full. A cancel (pthread_cancel) of a thread inside a call acts once
 * the call has returned, at the host's next cancellation point (for a thread of the asynchronous
 * type: as the call ends, its work done, with no status back); only a read waiting for its
 * scans ends there, holding nothing. A read holds its thread's signals back and runs their
 * handlers only where its wait is whole (docs/reads-and-threads.md): a handler's pthread_exit
 * there ends the thread as a cancel does. Any other pthread_exit or longjmp out of a handler
 * that interrupted a call is undefined. The
 * process records on. A forked child holds nothing of its parent's: its exit leaves the parent's
 * recording alone and closes its own units, and its own calls start afresh.
 *
 * Files. Paths name regular files; a FIFO, a device or a directory is refused without blocking.
 *
 * Status codes in short: every code an export returns, and the text examples/record.c prints
 * for it.
 *    0  success
 *   -3  no complete scan arrived yet
 *    5  the settings archive has no acquisition settings member
 *    6  the unit or output has no such operation
 *    7  no unit: none found, gone from the bus, or nothing acquiring
 *    9  a request to the unit failed
 *   10  the first unit found has an empty serial text
 *   11  the unit cannot play the stimulator record, or its front end makes no such rate
 *   14  no channel enabled, or an output of a chain unit that records nothing
 *   16  settings, record file or playback recording unusable
 *   17  the unit's USB pipe failed
 *   20  no channel data read yet, or the unit sent no scan after its start
 *   22  an input mode the unit does not have
 *   23  out of memory
 *   24  an output level or record value that is not a number inside its range
 *   31  a bulk write to the unit failed
 *
 * Status codes and the functions that return them:
 *    0  success
 *   -3  no complete scan arrived (ReadDataFromDevice: the wait gave way to a stop, close,
 *       search, start or settings load from another thread, which cuts short only the reads
 *       under way as it begins, each once, and holds a read begun after it until it has run,
 *       or 30 s passed without a byte while the unit's pipe stayed up; the playback device
 *       has not yet taken every recorded scan of the next output scan, which a read does only
 *       a bounded part of). A read that ends so with some scans, fewer than asked, returns 0
 *       and sets numScans to the scans delivered.
 *    5  the settings archive has no member whose name contains "acq_setting.txt"
 *       (LoadConfiguration)
 *    6  the unit has no such operation (StartAcq, ReadDataFromDevice); the output has no
 *       constant-level mode: the Morva-Stimulation's outputs (pulse programs only), the
 *       TRELO's audio output, the HVS of the QX-VX-SKEV and VU-RA9-S, the QX-VX-SKEV's
 *       simulator and audio outputs (SetAnalogOutputValue; nothing was changed)
 *    7  no unit: no open or search yet, no unit found, the unit is gone, or nothing acquiring
 *       (StartAcq, ReadDataFromDevice; ReadChannelData only before the first OpenQueltDevice
 *       and after CloseQueltDevice); StopAcq when a unit of the recording is gone, and once
 *       after a StartAcq that found no unit to start (no search, a search that found none, or
 *       only a unit in firmware-download mode: the first StopAcq after it returns 7, later ones
 *       0); SetAnalogOutputValue, SetAnalogOutputSequence and RefireAnalogOutput before the
 *       first OpenQueltDevice, FindHardware or LoadConfiguration and after CloseQueltDevice
 *       (with no unit found they return 0, see below); the output calls that reach a unit
 *       (SetAnalogOutputValue, RefireAnalogOutput, SetDigitalOutput) and StopAcq when a unit
 *       they reach is gone from the bus, found so at this call or an earlier one, until the
 *       next FindHardware; StartAcq also when a recorder's plug-in sensor modules changed since the search so that other
 *       data would reach the channels recorded (the trace log names the port; search again);
 *       any function with a status result on an unexpected failure (an exception inside the
 *       library: the trace log says "an unexpected failure"), and a call made inside a call
 *       of its thread where no dialog of the library runs the host's handlers (a signal
 *       handler's, one after an exit inside a call: see Process above)
 *    9  a request to the unit or to one of its plug-in sensor modules failed (StartAcq: a set-up
 *       request the unit did not take, the trace log names it, also one that loads an output
 *       at the start (a table, list, program, display line or output command) or switches off
 *       an output whose record it cannot play, and a unit still plugged that the start cannot
 *       open because another program holds it or the user may not open it; StopAcq: its stop
 *       request; a
 *       sensor module did not take its set-up, the trace log names the module and its port; the
 *       sensor hub did not get ready or its bootloader reported an error during the firmware
 *       update that QLTDAQ_HUB_FIRMWARE asks for, or the hub does not report the new version
 *       after it; the stream is not started; SetAnalogOutputValue, RefireAnalogOutput,
 *       SetDigitalOutput: the unit did not take the output's record, level or fire, or the
 *       digital word, the trace log names the request; the output plays nothing new)
 *   10  the first unit found has an empty serial text (FindHardware)
 *   11  the output's unit cannot play the stimulator record: a value of it is one that a wire
 *       field of the output cannot carry (a table or list longer than the unit holds, a time,
 *       count, frequency or level code outside its field, a negative count included), or a
 *       level or time it plays past the output's limits (a level outside the output's range, a
 *       negative time, a time past the output's longest); every value is judged as asked, never
 *       first brought to the output's limits, and the table of refused records in
 *       docs/outputs.md gives every output's limits (SetAnalogOutputSequence; the output keeps the record it had); a
 *       record that no unit judged when it was set (from the settings archive, or taken before
 *       FindHardware) and that its unit cannot play switched its output off at the start, and a
 *       fire does not play it (RefireAnalogOutput of such an output); a level whose code the
 *       output's wire field cannot carry (SetAnalogOutputValue; nothing was changed)
 *   14  no channel enabled on the only unit, or on any unit of a chain (StartAcq: no unit is
 *       sent anything, and reads return 7); a unit of a chain that records no channel (no
 *       input, no output read-back and, on the first unit, no digital-input word) is not
 *       started, so an output of it with a record cannot play: StartAcq (when the
 *       settings fire the outputs at the start) and RefireAnalogOutput of that output refuse
 *       the fire, and SetAnalogOutputValue during a recording refuses a level that reaches that
 *       unit (no unit takes it); the trace log names the unit by its model and place, and the
 *       output ("<call>: the <model> at <place> records no channel and is not started: its
 *       output <n> does not play", the place as "bus 1 port 2"); StartAcq then starts nothing
 *   16  settings unusable: the archive cannot be opened, is not a regular file, is larger than
 *       64 MB, is not a ZIP archive, is damaged, holds a settings member written as UTF-16
 *       text, or passes a bound of the archive walk (see docs/files.md) (LoadConfiguration); the
 *       sampling speed is not a positive number or is so low that a unit's frame would pass
 *       2^31 - 1 bytes (1e-30), the units of a chain make no common rate (see
 *       docs/sampling.md), an enabled channel has no record in the settings, a recorder has more
 *       than 32 analog channels enabled, or the sensor hub's firmware image that
 *       QLTDAQ_HUB_FIRMWARE names is refused before any page is sent (unreadable, not whole,
 *       or its CRC-32 trailer does not match) (StartAcq); scansPerRead is 0, or its scans of
 *       the enabled channels pass 2^31 - 1 values (StartAcq; refused before anything changes,
 *       an acquisition under way reads on); the playback device's
 *       recording is past a bound of docs/files.md or cannot be read, or it stopped early (a
 *       damaged member included) and its samples before that point were played
 *       (ReadDataFromDevice); the output's stimulator record asks for what no table can play:
 *       a sine or square wave of no positive frequency (field 9 where the record's option bit
 *       1 gives it, else 1 / (width + interval)), a sine of fewer than 3 table points a
 *       period (above 6666 Hz on the QX-VX and VU-RA recorders, 3333 Hz on the high-speed
 *       ones) or a square whose half period is under one tick of its table (above 10 kHz with
 *       50 us ticks): nothing was sent, the output plays on what it had and does not start
 *       with the stream (RefireAnalogOutput); the stimulator record file is missing, is not a
 *       regular file of at most 16 MB or holds no record (SetAnalogOutputSequence; the output
 *       keeps the record it had)
 *   17  the unit's USB pipe failed: it was unplugged (the read waiting returns at once), or it
 *       sent nothing for the pipe's 5 s time-out (ReadDataFromDevice; a read waiting then first
 *       returns 0 with the scans that came, if any). Every unit family, alone or as any unit of
 *       a chain. The stream stays down, also when the unit sends again, until StopAcq and
 *       StartAcq: every later read returns 17 with 0 scans.
 *   20  channel data asked before any read delivered scans, or after a StartAcq, FindHardware
 *       or successful LoadConfiguration that came since the last such read (ReadChannelData);
 *       a QLT724 or QLT624 that sent no scan within 0.99 s of its start (StartAcq)
 *   22  a recorded input or output read-back whose channel record asks a mode outside its
 *       list: mode 5 of an input with 4 modes, or a mode below 0 (StartAcq: no unit is set up
 *       and the settings stay as they were, but a recording under way has ended, as at every
 *       failed start, and reads return 7; a trace line names the unit, the channel and the mode;
 *       mode 0 asks none and leaves the mode as it is). Every unit family.
 *   23  out of memory (any function with a status result)
 *   24  the output level is not a finite number inside the output's range as
 *       GetAnalogOutputVoltageRange gives it (SetAnalogOutputValue), or a level of the
 *       stimulator record file is not a finite number or one of its times or its frequency is
 *       not a number, text such as "nan", "inf" or "abc" included (SetAnalogOutputSequence);
 *       nothing was changed
 *   31  a bulk write to the unit failed (StartAcq: a block its set-up writes, such as the
 *       register image of the QX-ECG12 and the other amplifiers or a sensor module's parameter
 *       block, as 9; SetAnalogOutputValue and RefireAnalogOutput: the output's record or level
 *       did not reach the unit, as 9; these and SetDigitalOutput: a step queued during a
 *       recording that did not go out by the call's deadline, 1 s past its last step's due
 *       time: no request that would play it is sent after it, and the unit plays what it held
 *       before (once the request from which the unit plays the new output went out, a step
 *       after it that does not go out is no failure: the call gives 0; the families whose
 *       output changes before that request are listed in docs/outputs.md); and every later output call
 *       (SetAnalogOutputValue, RefireAnalogOutput, SetDigitalOutput) that reaches a unit whose
 *       stream a failed write or read ended, until StopAcq: nothing is sent to that unit; its
 *       stop requests still go out, as every step of a stop does)
 *   Codes that only some unit families return, all from StartAcq:
 *   11  the scan rate has no divider of the unit's front end, a trace line says "Scan rate out
 *       of range" (the QX-T4N, NeoNatal Mouse, Corpella, QX-EEG, the QXR receivers and Talvo
 *       Wireless)
 *   20  the QLT724 or QLT624 sent no scan within 0.99 s of its start
 *   No other code reaches a host: the codes above are the whole list.
 *
 * Results per function (each entry starts with every code the function returns; 7 on an
 * unexpected failure or inside a call of the same thread, and 23 out of memory, are named in every
 * list, see above):
 *   OpenQueltDevice: always true. CloseQueltDevice: true, but false when a recording was under
 *     way and a unit still on the bus did not take its stop (a trace line names it): that unit
 *     may stream on and play its outputs; the library is closed all the same. CloseQueltDevice
 *     during a recording ends it first as StopAcq would (every unit is sent its stop, and its
 *     stop switches its outputs off), then closes the units; a unit gone from the bus is sent
 *     nothing.
 *   FindHardware: 0, 7, 9, 10, 23 (7 also when the process's exit cut the search short: a
 *     playback load or warm-up left unfinished; 9 when an acquisition was under way and a unit
 *     still on the bus did not take its stop, a trace line naming it: that unit may stream on
 *     and play its outputs). Whatever it returns the search has
 *     run: the units found before are gone (an acquisition under way is first stopped on
 *     every unit, as StopAcq would) and the settings describe the units found, if any. A unit that does not take a request of the
 *     search (it fails, or its reply is short or empty: identity, calibration block, sensor
 *     module ports, ...) is left out with a trace line naming the request: with no other unit
 *     the search returns 0 and names "None". The requests of the search that only report (a
 *     barometer, self-check or sensor status read, a pump speed every start sends again, the
 *     sync query) keep the unit when they fail, with a trace line; docs/unit-failures.md lists
 *     them.
 *   GetCurrentSamplingInfo, GetSamplingSpeed, GetNumChannels: 0, 7, 23 (0 but for an
 *     unexpected failure or out of memory). GetSamplingSpeed
 *     waits up to 1 s for a search from another thread only before the process's first
 *     FindHardware and while one is under way; with no unit found by then it gives a maxSpeed
 *     of -1 (at once after a close, also once the library is opened again, until a search),
 *     and so it does after a search that found no unit.
 *   GetNumAnalogInputModes, GetAnalogInputInfo, GetAnalogOutputVoltageRange: 0, 7, 23 (0 but
 *     for an unexpected failure or out of memory). A
 *     channel, mode or output that does not exist (no search yet, or one that found no unit,
 *     included) gives empty out-values:
 *     0 for numbers, 0 for both levels, "" for texts. GetAnalogInputInfo's highPassHz and
 *     lowPassHz are the filter settings the mode reports, in Hz; 0 when it reports no such
 *     filter (never negative). A notch mode ("NotchFilter50", "NotchFilter60") reads 0 for
 *     both: it is neither; the notch frequency is given only by its name. The modes that
 *     compute a sensor's quantity (skin conductance, respiration, temperature, impedance)
 *     report ten times the low-pass setting they filter at: the TRELO's "GSR " reports 3 Hz
 *     and filters at 0.3 Hz. The README lists them.
 *     GetAnalogOutputVoltageRange writes each level as the bit pattern of a 32-bit float into
 *     its int out-value (10 V reads 1092616192 as an int): copy it into a float to read the
 *     level.
 *   LoadConfiguration: 0, 5, 7, 16, 23. Any result but 0 leaves the settings (channel and
 *     stimulator records included) as they were. After FindHardware the units describe the
 *     loaded settings at once, as a search does: the modes GetNumAnalogInputModes and
 *     GetAnalogInputInfo give are those StartAcq applies.
 *   StartAcq: 0, 6, 7, 9, 11, 14, 16, 20, 22, 23, 31 (11 and 20 from some families only,
 *     see above; 20: the QLT724 or QLT624 sent no scan within 0.99 s of its start). A set-up
 *     request the unit does not take (also a reply short of its bytes) gives 9 and a trace
 *     line naming the request; a block the set-up writes that does not reach the unit gives 31
 *     (the front-end register image of the QX-ECG12, QX-T4N, QX-EEG, NeoNatal Mouse, Corpella
 *     and QXR receivers; a sensor module's parameter block); a unit that has left the bus, or whose place another unit took, gives 7
 *     and a trace line naming it. A unit still plugged that cannot be opened when the start
 *     opens its link (closed between recordings, as the QLT738's and the QX-VX's are) because
 *     another program holds it or the user may not open it gives 9 before any unit is sent
 *     anything, with a trace line naming it ("StartAcq: the <model> cannot be opened ..."); it
 *     is not gone, and a start once it can be opened records without a new search. During a
 *     recording it stops it first, as StopAcq would, and starts every unit afresh. A start that fails has still ended the acquisition under way
 *     (reads return 7 until a StartAcq succeeds); the settings keep what they held, with the
 *     speed coerced to the units' rate and the channels no unit has switched off, as any
 *     start leaves them.
 *   StopAcq: 0, 7, 9, 23. 0 when nothing is acquiring; 7 when a unit of the recording is gone
 *     from the bus (pulled, or pulled and plugged in again), and for the first StopAcq after a
 *     StartAcq that found no unit to start (no search, none found, or only a unit in
 *     firmware-download mode; the next returns 0); 9 when a unit did not take its stop request or a reset of an output or
 *     digital line that follows it (the trace log names the unit and the request; every request
 *     of the stop is sent whatever one returns, the status is the first failure). Every
 *     unit is stopped on the library's side all the same: reads return 7 until a StartAcq,
 *     which sends the unit its start again, or a new search.
 *   ReadDataFromDevice: -3, 0, 6, 7, 16, 17, 23. It waits at most for the
 *     whole scans that `values` can hold (valuesLen / channels), and for no more than StartAcq's
 *     scansPerRead (numScans asking more gets at most that many), and reports only the scans it
 *     wrote (a read cut short by another thread's StopAcq, CloseQueltDevice, FindHardware,
 *     StartAcq or LoadConfiguration, the 30 s bound or a pipe failure: 0 with fewer scans; with
 *     none -3, or 17 for the pipe; another call of another thread cuts no read short, and runs
 *     while the read waits); no read returns 0 with 0 scans unless
 *     `values` holds no whole scan. With several units a
 *     read hands over the scans every unit delivered; the scans a unit delivered beyond them
 *     lead the next read, in step, so none is dropped, and a unit's failure status comes once
 *     none of its scans is left to hand over;
 *     before a successful StartAcq (also after a failed one) it returns 7 with 0 scans.
 *   ReadChannelData: 0, 7, 20, 23 (20 also after an open with no search). On 7 and 20 it writes
 *     neither count nor values. Otherwise it lowers count to the scans of the last read and
 *     copies that many values of the channel (a negative channel: the last channel's); a
 *     channel the last read did not carry returns 0, sets count to 0 and writes no value (a
 *     trace line says so).
 *   Output numbers: SetAnalogOutputValue numbers outputs within each unit (in a chain of two
 *     units output 0 sets each unit's output 0); SetAnalogOutputSequence and
 *     RefireAnalogOutput number them across the chain (the first unit's outputs, then the
 *     next unit's).
 *   SetAnalogOutputValue: 0, 6, 7, 9, 11, 14, 23, 24, 31 (9, 11, 31: see there; 7 also when
 *     the unit is gone, during or after a recording). A unit without the output index is sent
 *     nothing and has no part in the status. An output index that no unit has, or no unit found: 0,
 *     nothing changes, a trace line says so. While acquiring the level goes out at once. A level set before StartAcq
 *     or after StopAcq is kept in the output's record until StartAcq, which replaces it with
 *     the output's stimulator record of the settings: set a level meant for a recording after
 *     StartAcq.
 *   SetAnalogOutputSequence: 0, 7, 11, 16, 23, 24 (it sends nothing to a unit: the record is
 *     played by a later StartAcq or RefireAnalogOutput). Any refusal leaves the output's
 *     record as it was. After FindHardware an output index without a record: 0, nothing is read, a trace
 *     line says so; before it a record is taken for any index below 64 (the records before it
 *     are off).
 *     A level outside the output's range or a time past its limits in the file is refused
 *     with 11 (see 11). Before FindHardware has found a unit the
 *     record is taken (0, a trace line) and its unit judges it at StartAcq, as it judges the
 *     settings archive's records (see 11).
 *   RefireAnalogOutput: 0, 7, 9, 11, 14, 16, 23, 31 (the first unit's refusal; the other
 *     units' outputs are fired all the same; 7 also when its unit is gone, during or after a
 *     recording). A unit none of whose outputs it fires is sent nothing and has no part in the
 *     status (the fire of a unit still plugged beside a gone one returns 0). No unit found, or
 *     an output index no unit has: 0,
 *     nothing is fired, a trace line says so. While acquiring it fires the
 *     output. Before StartAcq and after StopAcq it fires nothing but judges the output's
 *     record all the same and returns the refusal a fire would meet (a unit whose link stays
 *     open after the stop loads the record without firing it): 16 as above; 11 for a record
 *     from a settings archive, or set before the search, that the output's unit cannot play
 *     (see 11; such an output is left switched off at the start and never fired).
 *   SetDigitalOutput: 0, 7, 9, 23, 31. The word goes to the first unit only: in a chain it sets
 *     that unit's lines and no other unit's. 9 when the unit does not take the request (the trace log
 *     names it); 7 when the unit is gone, also when it leaves the bus during the request; 31
 *     during a recording when the word did not go out by the call's deadline, or the unit's
 *     stream ended (see 31): nothing is sent. Before
 *     a search, after a close, or while the unit's link is closed between recordings (the unit
 *     still plugged where the search found it) nothing is sent and it returns 0. A unit that
 *     takes no word is sent nothing and returns 0 as well: every unit for which GetNumChannels
 *     gives no digital output, but the QLT610, QLT610Z, QX-610F, VU-RA9 and VU-RA9-S, which
 *     take the word; and the Quelt Talvo, for which GetNumChannels gives 16 digital outputs. */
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
/* The settings' speed and the channels they enable; before the first search both are left as
 * they are. Until a start it is the speed asked (the archive's SPEED, 100 by default). From the
 * start on (after its stop too, until a load) it is the speed the start records at: the speed
 * asked, at most the units' limit, coerced to the nearest rate the units' scan timers make
 * (e.g. 3000 on a QLT918: 2985.07, 200 kHz over 67; on a QLT610: 3030.303). */
QLTDAQ_API int GetCurrentSamplingInfo(float* speed, int* numChannels);
/* maxSpeed: the highest limit of the units found, -1 with none. On a unit whose limit its enabled
 * inputs share (a QLT918: 100000) a start records at no more than that limit over the analog
 * inputs it records (25000 with 4). A start whose enabled channels times the unit's limit stay
 * under 400000 a second sets a new limit, and the unit keeps it until the next search:
 * after a QLT918 recorded one input, four inputs record at 50000, and after a load maxSpeed is
 * 200000; docs/sampling.md. unitValue is 1, flag 0. */
QLTDAQ_API int GetSamplingSpeed(float* maxSpeed, float* unitValue, char* flag);
/* Before the first search: 4, 1, 0, 0; after a search that found no unit: 0, 0, 0, 0. After a
 * search that found units: their analog inputs, outputs, digital-input
 * lines (the first unit's; a QLT918 has 4, recorded as one word: DIN_CHANNELS_USED counts words)
 * and digital outputs (every unit's: a QLT918 and a QLT926 give 8, though SetDigitalOutput sets
 * only the first unit's lines). */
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
