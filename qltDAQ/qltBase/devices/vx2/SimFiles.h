#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The ECG simulator's waveform files ("<name>.qltsim" in a "sim_files" folder): a 128-byte
// header of 32 little-endian 32-bit words (0: samples per second, 1: kept, 2: the declared
// sample count), then 32-bit samples up to the end of the file, passed to the unit unchanged.
namespace vx2 {

constexpr int kSimFileUnreadable = 15;       // no such file, or one shorter than its header
constexpr size_t kSimHeaderBytes = 128;
constexpr size_t kSimMaxSamples = 1u << 20;  // samples read from one file at the most

struct EcgSimWaveform {
  std::string path;     // full path of the file read
  uint32_t rate = 0;    // header word 0, samples per second
  uint32_t word1 = 0;   // header word 1
  int32_t count = 0;    // header word 2, the declared sample count
  std::vector<uint32_t> samples;
};

// The folder of the simulator files: "sim_files" in the current directory when it exists, else
// the one in the library's data folder (not checked).
std::string GetSimFilesDir();

// The file name a label stands for: its base name (the text after the last '/', '\' or ':')
// with its extension replaced by "qltsim". Empty for a label that names no file: nothing left,
// ".", "..", or a name holding ".." or a control character.
std::string SimFileName(const std::string& label);

// Parses a whole simulator file. 0, or kSimFileUnreadable for one shorter than its header;
// at most kSimMaxSamples samples are taken, a trailing partial word is dropped.
int ParseEcgSimFile(const uint8_t* data, size_t size, EcgSimWaveform& out);

// Reads the simulator file `name` names from the simulator folder. 0 with the record filled, or
// kSimFileUnreadable (the record then holds no samples). Of a longer file the first
// kSimMaxSamples samples are taken, with a trace line.
int ReadEcgSimFile(EcgSimWaveform& out, const std::string& name);

}  // namespace vx2
