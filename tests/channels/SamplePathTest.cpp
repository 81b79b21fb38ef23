// The sample path's outputs on a recorded stream, for every converter kind and word type: the
// fingerprints below were taken from the per-sample path as first written, so any change to
// the path that alters a single output bit shows here. The long convolutions (FIR high-pass,
// Savitzky-Golay) follow the accuracy rule of ConvolutionTest instead.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <algorithm>
#include <vector>

#include "qltBase/channels/AnalogInChannel.h"

namespace {

// A +-10 V calibration over raw 0..65535, as a bipolar input reads.
ChannelModeSpec TenVoltSpec() {
  ChannelModeSpec s;
  s.m_displayMax = 10;
  s.m_displayMin = -10;
  s.m_upperUnits = 10;
  s.m_upperRaw = 65535;
  s.m_lowerUnits = -10;
  s.m_lowerRaw = 0;
  s.m_modeUnits = "V";
  s.m_modeLabel = "Rec";
  return s;
}

struct PathCase {
  int code, highPass, lowPass, subtype;
  float rate;
  int decimation;
  std::uint64_t fingerprint;
};

void Prepare(CHardwareChannel& ch, const PathCase& c) {
  const int zero = 0;
  ch.ClearModes(&zero, &zero);
  ch.m_outRate = c.rate / static_cast<float>(c.decimation);
  ch.m_hwRate = c.rate;
  ch.m_cutoff = 1.0f / (2.0f * static_cast<float>(c.decimation));
  DesignLowHighPass(ch.m_antiAlias, ch.m_cutoff, ch.m_hwRate, 0, 0);
  ch.AddMode(TenVoltSpec(), "V", "Rec", c.highPass, c.lowPass, c.subtype, c.code);
}

// The recorded stream: a slow two-tone wave around mid-scale with noise, bursts of full-range
// random words, lone 0 and 32768 words (glitches), runs of one value, and words with bit 15
// set and clear in turn (the wireless SpO2 layout) — raw word k of the stream.
std::uint32_t StreamWord(std::uint32_t k, std::uint32_t& lcg) {
  lcg = lcg * 1664525u + 1013904223u;
  const std::uint32_t noise = lcg >> 8;
  const std::uint32_t phase = k % 6000;
  if (phase >= 5000 && phase < 5300) return noise;                      // random burst
  if (phase >= 5300 && phase < 5600) return 40000;                      // flat run
  if (k % 997 == 0) return 0;                                           // glitch
  if (k % 1499 == 0) return 32768;                                      // glitch
  const double t = static_cast<double>(k);
  const double wave = 8000.0 * __builtin_sin(t * 0.0063) + 3000.0 * __builtin_sin(t * 0.071);
  const std::uint32_t base = static_cast<std::uint32_t>(20000.0 + wave + static_cast<double>(noise % 512));
  if (phase >= 3000 && phase < 5000) return (k & 1u) ? (base & 0x7FFFu) | 0x8000u : (base / 2) & 0x7FFFu;
  return base;
}

std::uint64_t Mix(std::uint64_t h, const void* p, std::size_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 0x100000001B3ull;
  return h;
}

// Runs the stream through a fresh channel for each word type and fingerprints every output,
// as a double (GetValue's own) or as the float a decoder stores.
template <typename Word, typename Out = double>
std::uint64_t RunPerSample(const PathCase& c, std::uint64_t h) {
  CAnalogInChannel ch;
  Prepare(ch, c);
  std::uint32_t lcg = 12345;
  constexpr std::uint32_t kWords = 30000;
  for (std::uint32_t k = 0; k < kWords; ++k) {
    const Word w = static_cast<Word>(StreamWord(k, lcg));
    ch.AddSample(&w);
    if ((k + 1) % static_cast<std::uint32_t>(c.decimation) == 0) {
      const Out v = static_cast<Out>(ch.GetValue());
      h = Mix(h, &v, sizeof v);
    }
  }
  return h;
}

// The same stream through ReadBlock, as a decoder would hand over reads of varied sizes from
// interleaved scans (three channels a scan, this one in the middle), with a few single
// AddSample/GetValue calls between reads.
template <typename Word>
std::uint64_t RunBlocks(const PathCase& c, std::uint64_t h) {
  CAnalogInChannel ch;
  Prepare(ch, c);
  std::uint32_t lcg = 12345;
  constexpr std::uint32_t kWords = 30000;
  const std::size_t d = static_cast<std::size_t>(c.decimation);
  std::vector<Word> scans;
  for (std::uint32_t k = 0; k < kWords; ++k) {
    const Word w = static_cast<Word>(StreamWord(k, lcg));
    scans.insert(scans.end(), {Word(1), w, Word(2)});
  }
  const std::size_t readSizes[] = {1, 7, 250, 1, 4096, 33, 1250};
  std::vector<float> out(kWords);
  std::size_t at = 0, r = 0;
  while (at < kWords) {
    if (r % 3 == 2 && at + d <= kWords) {  // a single output by the per-sample calls
      for (std::size_t k = 0; k < d; ++k) ch.AddSample(&scans[3 * (at + k) + 1]);
      const double v = ch.GetValue();
      const float f = static_cast<float>(v);
      h = Mix(h, &f, sizeof f);
      at += d;
    }
    const std::size_t outputs = std::min(readSizes[r++ % 7], (kWords - at) / d);
    if (outputs == 0) break;
    ch.ReadBlock(&scans[3 * at + 1], 3, c.decimation, outputs, out.data(), 1);
    h = Mix(h, out.data(), outputs * sizeof(float));
    at += outputs * d;
  }
  return h;
}

std::uint64_t Fingerprint(const PathCase& c) {
  std::uint64_t h = 0xCBF29CE484222325ull;
  h = RunPerSample<std::uint16_t>(c, h);
  h = RunPerSample<std::uint32_t>(c, h);
  h = RunPerSample<std::int16_t>(c, h);
  h = RunPerSample<std::int32_t>(c, h);
  return h;
}

template <typename Word>
void ExpectBlocksMatchSingleCalls(const PathCase& c) {
  EXPECT_EQ(RunBlocks<Word>(c, 1), (RunPerSample<Word, float>(c, 1)))
      << "converter " << c.code << " hp " << c.highPass << " sub " << c.subtype << " word size " << sizeof(Word);
}

// Every converter code the mode table knows, with the variants that pick other paths.
const PathCase kCases[] = {
    {0, -1, -1, 0, 1000, 1, 0x7884A6E296133289ull},
    {0, -1, -1, 0, 10000, 10, 0x0CD1D37565E301AEull},
    {3, -1, 100, 0, 1000, 1, 0x513507C05C8E8425ull},
    {7, -1, 40, 0, 2000, 4, 0xCAAE7B6499696D46ull},
    {101, 500, 100, 0, 1000, 1, 0x6EFD35B5AE49E1C7ull},
    {101, 0, 100, 0, 1000, 1, 0xDCB064CB8442797Bull},
    {4, 1000, 30, 0, 1000, 1, 0xEF0D61C74DBDBD6Dull},
    {4, 1000, 30, 1, 1000, 1, 0x4DD6B1DC93E5619Full},
    {4, 0, 30, 0, 1000, 1, 0xF7E86A56E928BEBEull},
    {114, 300, 100, 0, 1000, 1, 0x80B8B2C9AB5B0F6Aull},
    {114, 0, 100, 0, 1000, 1, 0xDCB064CB8442797Bull},
    {100, -1, 10, 0, 1000, 1, 0x7884A6E296133289ull},
    {100, -1, 10, 1, 1000, 1, 0xC49236B5B7472426ull},
    {100, -1, 10, 2, 1000, 2, 0x9376B1A2F2870A3Cull},
    {102, -1, 10, 0, 1000, 1, 0x143E61EEF1FAFB86ull},
    {103, -1, -1, 0, 1000, 1, 0xC3DE2D49FD5BFA97ull},
    {104, -1, 10, 0, 1000, 1, 0xC49236B5B7472426ull},
    {105, -1, 10, 0, 1000, 1, 0xA49002B87E83286Cull},
    {106, -1, 10, 0, 1000, 1, 0x2B5B5505746C7AFEull},
    {107, -1, 10, 0, 1000, 1, 0xD1752C4000255619ull},
    {108, -1, 10, 0, 1000, 1, 0xE51B29435D127132ull},
    {109, -1, -1, 0, 1000, 1, 0x23549B8B923F0DF7ull},
    {111, -1, 10, 0, 1000, 1, 0xD1752C4000255619ull},
    {115, -1, -1, 0, 1000, 1, 0xC48B079BC4B0E5FFull},
    {116, -1, -1, 0, 1000, 1, 0xC48B079BC4B0E5FFull},
    {117, -1, -1, 0, 1000, 1, 0x89DAA60D3481AB25ull},
    {118, -1, -1, 0, 1000, 1, 0x4FB4F49CA46A2171ull},
    {119, -1, 10, 0, 1000, 1, 0x485B8C2A50DD8B80ull},
    {120, 50, 1, 0, 1000, 1, 0x88827967D7AF8E47ull},
    {120, 60, 0, 0, 1000, 1, 0x80BB2611DD953C0Eull},
    {122, -1, -1, 0, 1000, 1, 0x5320A33AEF5455A5ull},
    {122, -1, -1, 0, 250, 1, 0x62F10586645BCD05ull},
    {123, -1, 10, 0, 1000, 1, 0xED0C6FF9B8DCED4Cull},
    {124, -1, -1, 0, 1000, 1, 0x24F1BFE15EF2FF8Eull},
    {126, 500, 100, 0, 1000, 1, 0x0A7C3209226A9097ull},
    {126, 0, 100, 0, 1000, 1, 0x3C5DD38AE9E1B240ull},
    {999, -1, -1, 0, 1000, 1, 0x7884A6E296133289ull},
};

TEST(SamplePath, RecordedStreamOutputsAreBitIdentical) {
  for (const PathCase& c : kCases) {
    const std::uint64_t h = Fingerprint(c);
    EXPECT_EQ(h, c.fingerprint) << "converter " << c.code << " hp " << c.highPass << " sub " << c.subtype;
  }
}

TEST(SamplePath, BlockReadsGiveTheSingleCallsOutputs) {
  for (const PathCase& c : kCases) {
    ExpectBlocksMatchSingleCalls<std::uint16_t>(c);
    ExpectBlocksMatchSingleCalls<std::uint32_t>(c);
    ExpectBlocksMatchSingleCalls<std::int16_t>(c);
    ExpectBlocksMatchSingleCalls<std::int32_t>(c);
  }
}

// A calibration under which some or all values are not finite (large words overflow to
// infinity; a NaN gain), on the plain calibration and through a converter: block reads of
// varied sizes still give the single calls' outputs.
TEST(SamplePath, BlockReadsOfValuesThatAreNotFiniteGiveTheSingleCallsOutputs) {
  for (const PathCase& c : {PathCase{0, -1, -1, 0, 1000, 1, 0}, PathCase{120, 50, 1, 0, 1000, 1, 0}}) {
    for (const float gain : {1e34f, std::numeric_limits<float>::quiet_NaN()}) {
      CAnalogInChannel single, block;
      for (CAnalogInChannel* ch : {&single, &block}) {
        Prepare(*ch, c);
        ch->SetCalibration(gain, 0.0f);
      }
      std::uint32_t lcg = 9;
      std::vector<std::uint16_t> words(12000);
      for (std::uint32_t k = 0; k < words.size(); ++k) words[k] = static_cast<std::uint16_t>(StreamWord(k, lcg));
      std::vector<float> expected, got(words.size());
      for (const std::uint16_t& w : words) {
        single.AddSample(&w);
        expected.push_back(static_cast<float>(single.GetValue()));
      }
      const std::size_t readSizes[] = {1, 7, 250, 2, 4096, 33, 1250};
      for (std::size_t at = 0, r = 0; at < words.size(); ++r) {
        const std::size_t n = std::min(readSizes[r % 7], words.size() - at);
        block.ReadBlock(&words[at], 1, 1, n, &got[at], 1);
        at += n;
      }
      EXPECT_EQ(0, std::memcmp(got.data(), expected.data(), got.size() * sizeof(float)))
          << "converter " << c.code << " gain " << gain;
    }
  }
}

// Words added by single calls and not yet taken by GetValue join the first output of the next
// block read, as they join the next GetValue.
TEST(SamplePath, AnOpenSumJoinsTheBlocksFirstOutput) {
  for (const PathCase& c : {PathCase{0, -1, -1, 0, 1000, 1, 0}, PathCase{120, 50, 1, 0, 1000, 1, 0},
                            PathCase{0, -1, -1, 0, 1000, 3, 0}, PathCase{4, 1000, 30, 0, 3000, 3, 0}}) {
    CAnalogInChannel single, block;
    Prepare(single, c);
    Prepare(block, c);
    std::uint32_t lcg = 5;
    std::vector<std::uint16_t> words(400);
    for (std::uint32_t k = 0; k < words.size(); ++k) words[k] = static_cast<std::uint16_t>(StreamWord(k, lcg));
    const std::size_t d = static_cast<std::size_t>(c.decimation), open = 2;
    std::vector<float> expected;
    for (std::size_t k = 0; k < words.size(); ++k) {
      single.AddSample(&words[k]);
      if (k + 1 >= open + d && (k + 1 - open) % d == 0) expected.push_back(static_cast<float>(single.GetValue()));
    }
    for (std::size_t k = 0; k < open; ++k) block.AddSample(&words[k]);
    std::vector<float> got((words.size() - open) / d);
    block.ReadBlock(&words[open], 1, c.decimation, got.size(), got.data(), 1);
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_EQ(0, std::memcmp(got.data(), expected.data(), got.size() * sizeof(float)))
        << "converter " << c.code << " decimation " << c.decimation;
  }
}

}  // namespace
