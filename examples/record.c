/* record: a complete host program for qltDAQ, written against include/qltDAQ.h only.
 *
 *   record TRACE_LOG [SETTINGS_ZIP] SECONDS OUTPUT_CSV
 *   record --help
 *
 * Opens the library (TRACE_LOG "-" means no trace log), optionally loads a settings archive,
 * finds the units, describes their channels, input modes and output ranges, records for
 * SECONDS, writes the samples as CSV (one row per scan, a header row of channel titles) and
 * prints each channel's minimum, mean and maximum.
 *
 * Set QLTDAQ_EMULATE=QLT918 to record from an emulated unit instead of the USB bus, or
 * QLTDAQ_EMULATE=FILE:<path> to replay a playback file. */
#define _POSIX_C_SOURCE 200809L /* fileno, isatty */

#include <float.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <time.h>

#include "qltDAQ.h"

/* Scans asked for per read: a tenth of a second at the sampling speed. */
#define READS_PER_SECOND 10

/* The header's status texts ("Status codes in short" in qltDAQ.h). */
static const char* StatusText(int code) {
  switch (code) {
    case 0: return "success";
    case -3: return "no complete scan arrived yet";
    case 5: return "the settings archive has no acquisition settings member";
    case 6: return "the unit or output has no such operation";
    case 7: return "no unit: none found, gone from the bus, or nothing acquiring";
    case 9: return "a request to the unit failed";
    case 10: return "the first unit found has an empty serial text";
    case 11: return "the unit cannot play the stimulator record, or its front end makes no such rate";
    case 14: return "no channel enabled, or an output of a chain unit that records nothing";
    case 16: return "settings, record file or playback recording unusable";
    case 17: return "the unit's USB pipe failed";
    case 20: return "no channel data read yet, or the unit sent no scan after its start";
    case 22: return "an input mode the unit does not have";
    case 23: return "out of memory";
    case 24: return "an output level or record value that is not a number inside its range";
    case 31: return "a bulk write to the unit failed";
    default: return "a code the header does not list";
  }
}

static void Report(const char* what, int code) {
  fprintf(stderr, "%s failed with status %d: %s\n", what, code, StatusText(code));
}

/* The models the library emulates from their protocol (QLTDAQ_EMULATE). The units in their
 * firmware-update mode (DFU) are emulated too; the search leaves them out of the recording. */
static const char* const kEmulatedModels =
    "QLT918, QLT926, QLT942, QLT960, QLT418, QLT426, QLT610, QLT610Z, QLT738, QLT814, QLT818, "
    "QLT826, Vantrel4_24T, Vantrel8_24T, Vantrel16_24T, QLT628, QLT724, QLT624, PR-610, QX-610F, "
    "UWK910, 914, PO2-610, QX-T4N, QX-ECG12v2, QX-BIO8v2, QX-BIO4v2, QX-GSR, QX-ECG6, QX-ECG12, "
    "QX-BIO8, QX-BIO4, QX-EEG, NeoNatal Mouse, Corpella, QX-NIBP, TRELO, Morva-Acquisition, "
    "Morva-Stimulation, QXR-ECG, QXR-ECGA, QXR-B1, QXR-B1A, QXR-B2, QXR-B2A, Talvo Wireless, "
    "QX-VX, VU-RA-517, Melvane 517 (with plug-in modules, e.g. QX-VX+d+k, or a gas module: "
    "QX-VX+j), QX-VX-SKEV, VU-RA9, VU-RA9-S, QX-VX-SKEV DFU, VU-RA9 DFU, VU-RA9-S DFU, "
    "Quelt Talvo, Quelt TalvoPro";

static void Usage(FILE* out, const char* prog) {
  fprintf(out,
          "usage: %s TRACE_LOG [SETTINGS_ZIP] SECONDS OUTPUT_CSV\n"
          "       %s --help\n"
          "  TRACE_LOG     trace log file to create, or - for none\n"
          "  SETTINGS_ZIP  optional settings archive to load before the search\n"
          "  SECONDS       how long to record (e.g. 5 or 0.5)\n"
          "  OUTPUT_CSV    where to write the samples\n"
          "Set QLTDAQ_EMULATE=QLT918 to record from an emulated unit (models: %s).\n"
          "Set QLTDAQ_EMULATE=FILE:<path> to replay a playback file (docs/playback.md).\n",
          prog, prog, kEmulatedModels);
}

/* Whether every name of a QLTDAQ_EMULATE list is one of kEmulatedModels (a name's plug-in
 * modules after '+' aside) or a playback source; the first name that is not goes to `unknown`. */
static int AllNamesEmulated(const char* list, char* unknown, size_t unknownLen) {
  const char* p = list;
  for (;;) {
    const char* comma = strchr(p, ',');
    size_t len = comma != NULL ? (size_t)(comma - p) : strlen(p);
    const char* plus = memchr(p, '+', len);
    size_t nameLen = plus != NULL ? (size_t)(plus - p) : len;
    int known = len >= 5 && strncmp(p, "FILE:", 5) == 0;
    for (const char* m = kEmulatedModels; !known && *m != '\0';) {
      size_t mLen = strcspn(m, ",(");
      while (mLen > 0 && m[mLen - 1] == ' ') --mLen;
      if (mLen == nameLen && nameLen > 0 && strncmp(m, p, nameLen) == 0) known = 1;
      m += strcspn(m, ",");
      if (*m == ',') ++m;
      while (*m == ' ') ++m;
    }
    if (!known) {
      snprintf(unknown, unknownLen, "%.*s", (int)len, p);
      return 0;
    }
    if (comma == NULL) return 1;
    p = comma + 1;
  }
}

static void DescribeUnits(void) {
  int numAnalog = 0, numDacs = 0, numDigIn = 0, numDigOut = 0;
  GetNumChannels(&numAnalog, &numDacs, &numDigIn, &numDigOut);
  printf("Channels: %d analog inputs, %d stimulator outputs, %d digital inputs, %d digital outputs\n",
         numAnalog, numDacs, numDigIn, numDigOut);

  float maxSpeed = -1.0f, unitValue = 1.0f;
  char flag = 0;
  GetSamplingSpeed(&maxSpeed, &unitValue, &flag);
  float speed = 0.0f;
  int numEnabled = 0;
  GetCurrentSamplingInfo(&speed, &numEnabled);
  printf("Sampling: %g Hz per channel (unit maximum %g Hz), %d channels enabled\n", speed, maxSpeed,
         numEnabled);

  for (int ch = 0; ch < numAnalog; ++ch) {
    int numModes = 0;
    GetNumAnalogInputModes((unsigned)ch, &numModes);
    printf("  Analog input %d: %d input mode%s\n", ch + 1, numModes, numModes == 1 ? "" : "s");
    for (int m = 0; m < numModes; ++m) {
      float hi = 0, lo = 0, hp = 0, lp = 0;
      char units[32] = "", name[64] = "";
      GetAnalogInputInfo((unsigned)ch, m, &hi, &lo, &hp, &lp, units, sizeof units, name, sizeof name);
      char hpText[32] = "none", lpText[32] = "none"; /* 0: no such filter */
      if (hp > 0) snprintf(hpText, sizeof hpText, "%g Hz", hp);
      if (lp > 0) snprintf(lpText, sizeof lpText, "%g Hz", lp);
      printf("    mode %d: %-24s range %g to %g %s, high-pass %s, low-pass %s\n", m, name, lo, hi, units, hpText,
             lpText);
    }
  }
  for (int dac = 0; dac < numDacs; ++dac) {
    int maxLevel = 0, minLevel = 0;
    char units[32] = "";
    GetAnalogOutputVoltageRange((unsigned)dac, &maxLevel, &minLevel, units, sizeof units);
    /* The levels arrive as the bit patterns of 32-bit floats. */
    float maxValue, minValue;
    memcpy(&maxValue, &maxLevel, sizeof maxValue);
    memcpy(&minValue, &minLevel, sizeof minValue);
    printf("  Stimulator output %d: %g to %g %s\n", dac + 1, minValue, maxValue, units);
  }
}

int main(int argc, char** argv) {
  if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    Usage(stdout, argv[0]);
    return 0;
  }
  if (argc != 4 && argc != 5) {
    Usage(stderr, argv[0]);
    return 2;
  }
  const char* tracePath = strcmp(argv[1], "-") == 0 ? NULL : argv[1];
  const char* settingsPath = argc == 5 ? argv[2] : NULL;
  const char* secondsText = argv[argc - 2];
  const char* csvPath = argv[argc - 1];
  char* end = NULL;
  double seconds = strtod(secondsText, &end);
  if (end == secondsText || *end != '\0' || !(seconds > 0.0) || seconds > 86400.0) {
    fprintf(stderr, "SECONDS must be a number above 0 and at most 86400, not \"%s\"\n", secondsText);
    return 2;
  }

  /* The output file is checked before the search: a path that cannot be written should not
   * wait for units first. */
  FILE* csv = fopen(csvPath, "w");
  if (csv == NULL) {
    perror(csvPath);
    return 2;
  }
  int recorded = 0; /* the file is removed again when the recording never started */

  OpenQueltDevice(tracePath);
  int exitCode = 1;
  float* values = NULL;
  double *minimum = NULL, *maximum = NULL, *sum = NULL;

  /* The settings go in before the search: reading an archive resets the channel lists that
   * the search fills from the units found. */
  if (settingsPath != NULL) {
    int r = LoadConfiguration(settingsPath);
    if (r != 0) {
      Report("Loading the settings archive", r);
      goto done;
    }
    /* Read, not yet applied: the start judges them against the units (a SPEED of 0 fails
     * there, with 16). */
    printf("Settings read from %s\n", settingsPath);
  }

  int model = -1;
  char name[64] = "", instance[64] = "";
  int r = FindHardware(&model, name, sizeof name, instance, sizeof instance);
  if (r != 0 && r != 10) { /* the search itself failed (e.g. out of memory) */
    Report("Finding the units", r);
    goto done;
  }
  if (model == -1) {
    const char* emulate = getenv("QLTDAQ_EMULATE");
    char unknown[64] = "";
    if (emulate != NULL && emulate[0] != '\0' && !AllNamesEmulated(emulate, unknown, sizeof unknown))
      fprintf(stderr, "No unit found: \"%s\" in QLTDAQ_EMULATE is no model the library emulates.\n"
              "Known models: %s.\n", unknown, kEmulatedModels);
    else if (emulate != NULL && emulate[0] != '\0')
      fprintf(stderr, "No unit found: the units QLTDAQ_EMULATE=\"%s\" puts on the emulated bus took no part\n"
              "in the search. A unit in its firmware-update mode (DFU) is left out; the trace log says why.\n",
              emulate);
    else
      fprintf(stderr,
              "No unit found. Connect a unit (and install the udev rule, see README.md), or set\n"
              "QLTDAQ_EMULATE to the model names of emulated units, e.g. QLTDAQ_EMULATE=QLT918.\n");
    exitCode = 3;
    goto done;
  }
  if (r != 0) Report("Finding the units", r); /* an empty serial text: go on all the same */
  printf("Found %s, instance %s (model code %d)\n", name, instance, model);
  DescribeUnits();

  float speed = 0.0f;
  int numChannels = 0;
  GetCurrentSamplingInfo(&speed, &numChannels);
  /* A settings archive may hold any speed: keep the block size sane (the start rejects a
   * speed that is not a positive number). */
  unsigned scansPerRead = 1u;
  if (speed >= READS_PER_SECOND) scansPerRead = speed < 1e7f ? (unsigned)(speed / READS_PER_SECOND) : 1000000u;
  r = StartAcq(scansPerRead);
  if (r != 0) {
    Report("Starting the acquisition", r);
    if (settingsPath != NULL && (r == 14 || r == 16))
      fprintf(stderr, "The units cannot record with the settings of %s (the trace log says why).\n", settingsPath);
    StopAcq();
    goto done;
  }
  /* The start may clamp the speed to what the units allow; read it back. */
  GetCurrentSamplingInfo(&speed, &numChannels);
  if (numChannels < 1 || !(speed > 0.0f)) {
    fprintf(stderr, "The acquisition started with no enabled channel or no sampling speed.\n");
    StopAcq();
    goto done;
  }
  long long totalScans = (long long)(seconds * speed + 0.5);
  if (totalScans < 1) totalScans = 1;
  printf("Recording %lld scans of %d channels at %g Hz into %s\n", totalScans, numChannels, speed, csvPath);

  size_t valuesLen = (size_t)scansPerRead * (size_t)numChannels;
  values = calloc(valuesLen, sizeof *values);
  minimum = calloc((size_t)numChannels, sizeof *minimum);
  maximum = calloc((size_t)numChannels, sizeof *maximum);
  sum = calloc((size_t)numChannels, sizeof *sum);
  if (values == NULL || minimum == NULL || maximum == NULL || sum == NULL || valuesLen > 0x7fffffff) {
    fprintf(stderr, "Out of memory for %u scans of %d channels\n", scansPerRead, numChannels);
    StopAcq();
    goto done;
  }
  for (int c = 0; c < numChannels; ++c) {
    minimum[c] = DBL_MAX;
    maximum[c] = -DBL_MAX;
  }

  recorded = 1;
  fprintf(csv, "Time (s)");
  for (int c = 0; c < numChannels; ++c) fprintf(csv, ",Channel %d", c + 1);
  fprintf(csv, "\n");

  /* The progress line rewrites itself: only on a terminal. */
  int showProgress = seconds >= 3.0 && isatty(fileno(stderr));
  long long scans = 0;
  long long nextProgress = (long long)speed;
  int readStatus = 0;
  int idleReads = 0; /* reads in a row that found no scan due */
  while (scans < totalScans) {
    long long want = totalScans - scans;
    int numScans = want < (long long)scansPerRead ? (int)want : (int)scansPerRead;
    int markerScan = -1;
    char mark[128] = "";
    readStatus = ReadDataFromDevice(&numScans, &markerScan, mark, sizeof mark, values, (int)valuesLen);
    if (readStatus == -3 && idleReads < 1000) {
      /* No scan due yet (a playback device releases scans at the recorded pace): try again. */
      const struct timespec pause = {0, 10 * 1000 * 1000};
      nanosleep(&pause, NULL);
      ++idleReads;
      continue;
    }
    idleReads = 0;
    if (readStatus != 0) {
      if (showProgress) fprintf(stderr, "\n");
      Report("Reading samples", readStatus);
      break;
    }
    if (numScans < 0) numScans = 0;
    if ((long long)numScans * numChannels > (long long)valuesLen) numScans = (int)(valuesLen / (size_t)numChannels);
    if (markerScan >= 0 && mark[0] != '\0') printf("\nMark at scan %lld: %s\n", scans + markerScan, mark);
    for (int s = 0; s < numScans; ++s) {
      const float* scan = values + (size_t)s * (size_t)numChannels;
      fprintf(csv, "%.6f", (double)(scans + s) / speed);
      for (int c = 0; c < numChannels; ++c) {
        double v = scan[c];
        fprintf(csv, ",%.9g", v);
        if (v < minimum[c]) minimum[c] = v;
        if (v > maximum[c]) maximum[c] = v;
        sum[c] += v;
      }
      fprintf(csv, "\n");
    }
    scans += numScans;
    if (showProgress && scans >= nextProgress) {
      fprintf(stderr, "\rRecorded %.1f of %.1f s", (double)scans / speed, seconds);
      fflush(stderr);
      nextProgress += (long long)speed;
    }
  }
  if (showProgress && readStatus == 0) fprintf(stderr, "\n");

  r = StopAcq();
  if (r != 0) Report("Stopping the acquisition", r);
  {
    /* A write that failed on the way (a full disk) must not end as a success. */
    int writeFailed = ferror(csv);
    if (fclose(csv) != 0 || writeFailed) {
      fprintf(stderr, "Writing %s failed\n", csvPath);
      csv = NULL;
      goto done;
    }
  }
  csv = NULL;

  printf("Recorded %lld scans (%.2f s) into %s\n", scans, (double)scans / speed, csvPath);
  if (scans > 0) {
    printf("%-12s %14s %14s %14s\n", "Channel", "minimum", "mean", "maximum");
    for (int c = 0; c < numChannels; ++c)
      printf("Channel %-4d %14.6g %14.6g %14.6g\n", c + 1, minimum[c], sum[c] / (double)scans, maximum[c]);
  }
  exitCode = readStatus == 0 ? 0 : 1;

done:
  if (csv != NULL) {
    fclose(csv);
    if (!recorded) remove(csvPath);
  }
  free(values);
  free(minimum);
  free(maximum);
  free(sum);
  CloseQueltDevice();
  return exitCode;
}
