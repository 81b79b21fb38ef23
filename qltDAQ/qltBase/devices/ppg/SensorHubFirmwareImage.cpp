#include "qltBase/devices/ppg/SensorHubFirmwareImage.h"

#include <algorithm>
#include <fstream>

bool SensorHubFirmwareImage::Parse(const std::vector<uint8_t>& bytes, std::string* why) {
  if (bytes.size() < kHeaderBytes) {
    *why = "image shorter than its header";
    return false;
  }
  const size_t count = size_t(bytes[kPageCountAt]) | (size_t(bytes[kPageCountAt + 1]) << 8);
  if (count == 0 || count > kMaxPages) {
    *why = "page count " + std::to_string(count) + " outside 1-" + std::to_string(kMaxPages);
    return false;
  }
  if ((bytes.size() - kHeaderBytes) % kPageBytes != 0) {
    *why = "image does not end on a page boundary";
    return false;
  }
  if ((bytes.size() - kHeaderBytes) / kPageBytes != count) {
    *why = "image holds " + std::to_string((bytes.size() - kHeaderBytes) / kPageBytes) + " pages, its header " +
           std::to_string(count);
    return false;
  }
  std::copy_n(bytes.begin(), kHeaderBytes, header.begin());
  pages.assign(bytes.begin() + kHeaderBytes, bytes.end());
  return true;
}

bool SensorHubFirmwareImage::Load(const std::string& path, std::string* why) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *why = "cannot open " + path;
    return false;
  }
  // One byte beyond the largest image tells a too-long file from a full one.
  constexpr size_t kLimit = kHeaderBytes + kMaxPages * kPageBytes + 1;
  std::vector<uint8_t> bytes(kLimit);
  in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(kLimit));
  if (in.bad()) {
    *why = "cannot read " + path;
    return false;
  }
  bytes.resize(size_t(in.gcount()));
  return Parse(bytes, why);
}
