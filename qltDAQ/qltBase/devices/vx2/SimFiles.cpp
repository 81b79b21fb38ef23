/*
 * Finds, names, reads and parses the ECG simulator's waveform files. ReadEcgSimFile turns a label
 * into a file name with SimFileName and builds its path under GetSimFilesDir. It then reads at
 * most one sample past the kept limit and hands the bytes to ParseEcgSimFile, which fills the
 * record from the header and the whole 32-bit words after it.
 */
#include "qltBase/devices/vx2/SimFiles.h"

#include <algorithm>

#include "platform/File.h"
#include "platform/Trace.h"
#include "qltBase/devices/vx2/Folders.h"

namespace vx2 {

namespace {

// Assembles the word byte by byte, so the data need no alignment and the host's byte order does
// not matter.
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

std::string GetSimFilesDir() {
  const std::string local = WorkingFolder("sim_files");
  return local.empty() ? DataFolder("sim_files") : local;
}

std::string SimFileName(const std::string& label) {
  const size_t cut = label.find_last_of("/\\:");
  std::string base = cut == std::string::npos ? label : label.substr(cut + 1);
  // This is checked after the cut, so "a/../b" passes because only "b" remains, while "x..y" is
  // refused.
  if (base.find("..") != std::string::npos) return {};
  for (const char c : base)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return {};
  const size_t dot = base.rfind('.');
  // The dot > 0 test keeps a leading dot: ".hidden" becomes ".hidden.qltsim", and "wave.v2.dat"
  // becomes "wave.v2.qltsim".
  if (dot != std::string::npos && dot > 0) base.erase(dot);
  if (base.empty() || base == ".") return {};
  return base + ".qltsim";
}

int ParseEcgSimFile(const uint8_t* data, size_t size, EcgSimWaveform& out) {
  // The record is cleared first, so input shorter than the header leaves no values from an earlier
  // parse.
  out.rate = 0;
  out.word1 = 0;
  out.count = 0;
  out.samples.clear();
  if (size < kSimHeaderBytes) return kSimFileUnreadable;
  out.rate = Le32(data);
  out.word1 = Le32(data + 4);
  out.count = static_cast<int32_t>(Le32(data + 8));
  // For example, 139 bytes give (139 - 128) / 4 = 2 samples, and the three trailing bytes are
  // dropped.
  const size_t present = std::min((size - kSimHeaderBytes) / 4, kSimMaxSamples);
  out.samples.reserve(present);
  for (size_t i = 0; i < present; ++i) out.samples.push_back(Le32(data + kSimHeaderBytes + 4 * i));
  return 0;
}

int ReadEcgSimFile(EcgSimWaveform& out, const std::string& name) {
  out.samples.clear();
  const std::string file = SimFileName(name);
  // The path is set before the read so the failure trace names the file that was tried.
  out.path = file.empty() ? std::string() : GetSimFilesDir() + "/" + file;
  if (file.empty()) {
    qlt::platform::Trace("ECG simulator: the label names no file\n");
    return kSimFileUnreadable;
  }
  // The header and one sample more than are taken: that one tells a longer file.
  std::string bytes;
  const qlt::platform::FileOpen r =
      qlt::platform::ReadRegularFileHead(out.path, kSimHeaderBytes + 4 * (kSimMaxSamples + 1), bytes);
  if (r != qlt::platform::FileOpen::kOk) {
    qlt::platform::Trace("ECG simulator: cannot read " + out.path + "\n");
    return kSimFileUnreadable;
  }
  const int status = ParseEcgSimFile(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), out);
  if (status != 0)
    qlt::platform::Trace("ECG simulator: " + out.path + " is shorter than its header\n");
  else if (bytes.size() > kSimHeaderBytes + 4 * kSimMaxSamples)
    qlt::platform::Trace("ECG simulator: " + out.path + " holds more than " + std::to_string(kSimMaxSamples) +
                         " samples; the first " + std::to_string(kSimMaxSamples) + " are taken\n");
  return status;
}

}  // namespace vx2
