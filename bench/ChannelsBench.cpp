// Cost of the sample path per raw word (CPU time of the benchmark thread): each converter family through a whole channel
// (converter, anti-alias filter, mean), word by word and a read's block at a time, beside
// liquid-dsp's filters and a bare scale-and-offset loop as peers. After the runs two tables
// print qltDAQ's figure per word, the peer's, and their ratio (median and minimum over
// repetitions: run with --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
// on a busy machine); the second compares each filter kind and length on reads of 4096 words.
#include <benchmark/benchmark.h>
#include <liquid/liquid.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "qltBase/channels/AnalogInChannel.h"
#include "qltBase/channels/QltFilter.h"

namespace {

// Words per channel per read: a tenth of a second at 12.5 kHz.
constexpr int kBlock = 1250;
// A larger read, the one the filter kinds are compared on.
constexpr int kRead = 4096;

ChannelModeSpec CountsSpec() {
  ChannelModeSpec s;
  s.m_displayMax = 10;
  s.m_displayMin = -10;
  s.m_upperUnits = 10;
  s.m_upperRaw = 65535;
  s.m_lowerUnits = -10;
  s.m_lowerRaw = 0;
  s.m_modeUnits = "V";
  s.m_modeLabel = "Bench";
  return s;
}

// A channel as a driver's set-up leaves it: rates, anti-alias cutoff, then the mode.
void Prepare(CHardwareChannel& ch, int converterType, int highPass, int lowPass, int subtype, float speed,
             int decimation) {
  const int zero = 0;
  ch.ClearModes(&zero, &zero);
  ch.m_outRate = speed;
  ch.m_hwRate = speed * static_cast<float>(decimation);
  ch.m_cutoff = 1.0f / (2.0f * static_cast<float>(decimation));
  ch.m_antiAlias.Reset();
  DesignLowHighPass(ch.m_antiAlias, ch.m_cutoff, ch.m_hwRate, 0, 0);
  ch.AddMode(CountsSpec(), "V", "Bench", highPass, lowPass, subtype, converterType);
}

// Precomputed raw words: a slow wave with noise around mid-scale, bit 15 alternating for the
// wireless SpO2 layout when `alternate` is set.
std::vector<std::uint16_t> Words(int n, bool alternate) {
  std::vector<std::uint16_t> w(static_cast<size_t>(n));
  std::uint32_t lcg = 1;
  for (int i = 0; i < n; ++i) {
    lcg = lcg * 1664525u + 1013904223u;
    const int tri = (i % 400) < 200 ? (i % 400) : 400 - (i % 400);
    const std::uint32_t v = 20000u + static_cast<std::uint32_t>(tri * 20) + (lcg >> 22);
    w[static_cast<size_t>(i)] = static_cast<std::uint16_t>(alternate ? ((i & 1) ? (v & 0x7FFFu) | 0x8000u : (v / 2) & 0x7FFFu) : v);
  }
  return w;
}

struct Converter {
  int type, highPass, lowPass, subtype;
  float rate;
};

void SetWords(benchmark::State& state, int words) {
  state.SetItemsProcessed(state.iterations() * words);
  state.counters["words_per_iter"] = words;
}

// Per raw word, the way a decoder calls it today: one AddSample per word, one GetValue per
// output (decimation 1).
void PerSample(benchmark::State& state, Converter c) {
  CAnalogInChannel ch;
  Prepare(ch, c.type, c.highPass, c.lowPass, c.subtype, c.rate, 1);
  const std::vector<std::uint16_t> words = Words(kBlock, c.type == 122);
  std::vector<float> out(kBlock);
  for (auto _ : state) {
    for (int i = 0; i < kBlock; ++i) {
      ch.AddSample(&words[static_cast<size_t>(i)]);
      out[static_cast<size_t>(i)] = static_cast<float>(ch.GetValue());
    }
    benchmark::DoNotOptimize(out.data());
  }
  SetWords(state, kBlock);
}

// A read's block of `block` words of the channel at once (ReadBlock), decimation 1.
void Block(benchmark::State& state, Converter c, int block) {
  CAnalogInChannel ch;
  Prepare(ch, c.type, c.highPass, c.lowPass, c.subtype, c.rate, 1);
  const std::vector<std::uint16_t> words = Words(block, c.type == 122);
  std::vector<float> out(static_cast<size_t>(block));
  for (auto _ : state) {
    ch.ReadBlock(words.data(), 1, 1, static_cast<std::size_t>(block), out.data(), 1);
    benchmark::DoNotOptimize(out.data());
  }
  SetWords(state, block);
}

// A whole channel at decimation `state.range(0)`: per output sample that many AddSample calls
// and one GetValue.
void BM_ChannelOutputSample(benchmark::State& state) {
  const int decimation = static_cast<int>(state.range(0));
  CAnalogInChannel ch;
  Prepare(ch, 0, -1, -1, 0, 1000.0f, decimation);
  const std::vector<std::uint16_t> words = Words(kBlock * decimation, false);
  std::vector<float> out(kBlock);
  for (auto _ : state) {
    const std::uint16_t* w = words.data();
    for (int i = 0; i < kBlock; ++i) {
      for (int d = 0; d < decimation; ++d) ch.AddSample(w++);
      out[static_cast<size_t>(i)] = static_cast<float>(ch.GetValue());
    }
    benchmark::DoNotOptimize(out.data());
  }
  SetWords(state, kBlock * decimation);
}

// Two biquad sections alone (the notch's), per sample.
// Two sections (the notch's) over a read's block of doubles: one Step a sample, or StepBlock
// over the block (the form the channel path takes, state in registers; sosfilt's own form).
void BM_BiquadTwoSections(benchmark::State& state, bool block) {
  BiquadFilter f;
  DesignNotch(f, 50.0 / 1000.0, 100.0 / 1000.0);
  std::vector<double> x(kBlock), y(kBlock);
  const std::vector<std::uint16_t> words = Words(kBlock, false);
  for (int i = 0; i < kBlock; ++i) x[static_cast<size_t>(i)] = words[static_cast<size_t>(i)] * 0.0003 - 10.0;
  for (auto _ : state) {
    if (block) {
      y = x;
      f.StepBlock(y.data(), y.size());
    } else {
      for (int i = 0; i < kBlock; ++i) y[static_cast<size_t>(i)] = f.Step(x[static_cast<size_t>(i)]);
    }
    benchmark::DoNotOptimize(y.data());
  }
  SetWords(state, kBlock);
}

std::vector<float> Calibrated(const std::vector<std::uint16_t>& words) {
  std::vector<float> x(words.size());
  for (size_t i = 0; i < words.size(); ++i) x[i] = static_cast<float>(words[i]) * (20.0f / 65535.0f) - 10.0f;
  return x;
}

// liquid-dsp's IIR filter with the same two sections as the channel's notch.
void BM_LiquidIir(benchmark::State& state, int block) {
  BiquadFilter design;
  DesignNotch(design, 50.0 / 1000.0, 100.0 / 1000.0);
  float b[6], a[6];
  for (int s = 0; s < 2; ++s) {
    const double* c = design.m_coef[s];
    b[3 * s] = float(c[0]), b[3 * s + 1] = float(c[1]), b[3 * s + 2] = float(c[2]);
    a[3 * s] = 1.0f, a[3 * s + 1] = float(-c[3]), a[3 * s + 2] = float(-c[4]);
  }
  iirfilt_rrrf q = iirfilt_rrrf_create_sos(b, a, 2);
  std::vector<float> x = Calibrated(Words(block, false)), y(static_cast<size_t>(block));
  for (auto _ : state) {
    iirfilt_rrrf_execute_block(q, x.data(), static_cast<unsigned>(block), y.data());
    benchmark::DoNotOptimize(y.data());
  }
  iirfilt_rrrf_destroy(q);
  SetWords(state, block);
}

std::vector<float> LowPassTaps(int taps, float rate, float edge) {
  CQltFilter f;
  f.DesignWindowedSinc(rate, edge, rate / 2, taps);
  return std::vector<float>(f.m_coefficients.begin(), f.m_coefficients.end());
}

// liquid-dsp's direct-form FIR, sample by sample.
void BM_LiquidFirfilt(benchmark::State& state, int taps, int block) {
  std::vector<float> h = LowPassTaps(taps, 1000.0f, 1000.0f / static_cast<float>(taps - 1));
  firfilt_rrrf q = firfilt_rrrf_create(h.data(), static_cast<unsigned>(h.size()));
  std::vector<float> x = Calibrated(Words(block, false)), y(static_cast<size_t>(block));
  for (auto _ : state) {
    firfilt_rrrf_execute_block(q, x.data(), static_cast<unsigned>(block), y.data());
    benchmark::DoNotOptimize(y.data());
  }
  firfilt_rrrf_destroy(q);
  SetWords(state, block);
}

// liquid-dsp's FFT overlap-save FIR on blocks of the smallest power of two not below the
// filter length.
void BM_LiquidFftfilt(benchmark::State& state, int taps) {
  std::vector<float> h = LowPassTaps(taps, 1000.0f, 1000.0f / static_cast<float>(taps - 1));
  unsigned n = 1;
  while (n < static_cast<unsigned>(taps)) n *= 2;
  fftfilt_rrrf q = fftfilt_rrrf_create(h.data(), static_cast<unsigned>(h.size()), n);
  std::vector<std::uint16_t> w = Words(static_cast<int>(n), false);
  std::vector<float> x = Calibrated(w), y(n);
  for (auto _ : state) {
    fftfilt_rrrf_execute(q, x.data(), y.data());
    benchmark::DoNotOptimize(y.data());
  }
  fftfilt_rrrf_destroy(q);
  SetWords(state, static_cast<int>(n));
}

// Calibrate each word by a scale and an offset, nothing else: scalar, as the compiler builds
// it at the library's optimisation level.
void BM_ScaleAndOffset(benchmark::State& state, int block) {
  const std::vector<std::uint16_t> words = Words(block, false);
  std::vector<float> out(static_cast<size_t>(block));
  const float g = 20.0f / 65535.0f, o = -10.0f;
  for (auto _ : state) {
    for (int i = 0; i < block; ++i) out[static_cast<size_t>(i)] = g * static_cast<float>(words[static_cast<size_t>(i)]) + o;
    benchmark::DoNotOptimize(out.data());
  }
  SetWords(state, block);
}

// The floor: the same scale and offset written as eight-lane vectors (vectorised whatever the
// optimisation level), eight words per step.
void BM_ScaleAndOffsetVector(benchmark::State& state, int block) {
  typedef std::uint16_t Words8 __attribute__((vector_size(16)));
  typedef std::int32_t Ints8 __attribute__((vector_size(32)));
  typedef float Floats8 __attribute__((vector_size(32)));
  const std::vector<std::uint16_t> words = Words(block, false);
  std::vector<float> out(static_cast<size_t>(block));
  const float g = 20.0f / 65535.0f, o = -10.0f;
  const Floats8 gv = {g, g, g, g, g, g, g, g}, ov = {o, o, o, o, o, o, o, o};
  for (auto _ : state) {
    size_t i = 0;
    for (; i + 8 <= words.size(); i += 8) {
      Words8 w;
      std::memcpy(&w, words.data() + i, sizeof w);
      const Floats8 y = gv * __builtin_convertvector(__builtin_convertvector(w, Ints8), Floats8) + ov;
      std::memcpy(out.data() + i, &y, sizeof y);
    }
    for (; i < words.size(); ++i) out[i] = g * static_cast<float>(words[i]) + o;
    benchmark::DoNotOptimize(out.data());
  }
  SetWords(state, block);
}

// ---- the closing tables ----

struct Figures : benchmark::ConsoleReporter {
  std::map<std::string, std::vector<double>> nsPerWord;  // one figure per repetition
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred || r.iterations == 0) continue;
      const auto it = r.counters.find("words_per_iter");
      if (it == r.counters.end() || it->second.value <= 0) continue;
      const double ns = r.cpu_accumulated_time * 1e9 / static_cast<double>(r.iterations) / it->second.value;
      nsPerWord[r.run_name.str()].push_back(ns);
    }
  }
  // Median and minimum over the repetitions; false when the benchmark did not run.
  bool Find(const std::string& name, double& median, double& least) const {
    const auto it = nsPerWord.find(name);
    if (it == nsPerWord.end() || it->second.empty()) return false;
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    median = v.size() % 2 ? v[m] : 0.5 * (v[m - 1] + v[m]);
    least = v.front();
    return true;
  }
};

struct Row {
  const char* label;
  const char* ours;
  const char* peer;  // a benchmark, or nullptr for a fixed figure
  double fixed;
  const char* peerLabel;
};

void PrintTable(const Figures& f, const char* title, const Row* rows, size_t count) {
  std::printf("\n%s (ns per word: median, and the ratio of minima beside the ratio of medians)\n", title);
  std::printf("%-26s %10s  %-24s %10s %8s %8s\n", "", "qltDAQ", "peer", "peer ns", "ratio", "min");
  for (size_t k = 0; k < count; ++k) {
    const Row& r = rows[k];
    double ours = 0, oursMin = 0;
    if (!f.Find(r.ours, ours, oursMin)) {
      // Without a block form, the per-sample row stands in.
      std::string alt = r.ours;
      alt.replace(alt.rfind('/'), std::string::npos, "/per-sample");
      if (!f.Find(alt, ours, oursMin)) continue;
    }
    double peer = r.fixed, peerMin = r.fixed;
    if (r.peer && !f.Find(r.peer, peer, peerMin)) continue;
    std::printf("%-26s %10.3f  %-24s %10.3f %8.2f %8.2f\n", r.label, ours, r.peerLabel, peer, ours / peer,
                oursMin / peerMin);
  }
}

void PrintTables(const Figures& f) {
  const Row rows[] = {
      {"IIR high-pass channel", "channel/iir-highpass/block", "peer/liquid-iir/2-sections", 0, "liquid iirfilt"},
      {"notch channel", "channel/notch/block", "peer/liquid-iir/2-sections", 0, "liquid iirfilt"},
      {"two biquad sections", "filter/biquad/2-sections/block", nullptr, 6.8, "sosfilt 6.8 ns"},
      {"FIR 101 taps channel", "channel/fir-101/block", "peer/liquid-firfilt/101", 0, "liquid firfilt"},
      {"FIR 1001 taps channel", "channel/fir-1001/block", "peer/liquid-fftfilt/1001", 0, "liquid fftfilt"},
      {"FIR 20001 taps channel", "channel/fir-20001/block", "peer/liquid-fftfilt/20001", 0, "liquid fftfilt"},
      {"plain channel", "channel/plain/block", nullptr, 5.0, "target 5 ns"},
      {"plain channel", "channel/plain/block", "peer/scale-and-offset", 0, "scale and offset"},
      {"wireless SpO2 at 10 kHz", "channel/wireless-spo2-10k/block", nullptr, 50.0, "target 50 ns"},
  };
  PrintTable(f, "Reads of 1250 words", rows, sizeof rows / sizeof rows[0]);
  // Each filter kind and length on a read of 4096 words beside its peer: liquid-dsp's direct
  // FIR for the short filter, its FFT filter (on its own block) for the long ones, its IIR
  // filter for the notch, and for the plain channel a vectorised scale and offset.
  const Row reads[] = {
      {"notch channel", "channel/notch/read-4096", "peer/liquid-iir/2-sections/read-4096", 0, "liquid iirfilt"},
      {"FIR 101 taps channel", "channel/fir-101/read-4096", "peer/liquid-firfilt/101/read-4096", 0, "liquid firfilt"},
      {"FIR 1001 taps channel", "channel/fir-1001/read-4096", "peer/liquid-fftfilt/1001", 0, "liquid fftfilt"},
      {"FIR 20001 taps channel", "channel/fir-20001/read-4096", "peer/liquid-fftfilt/20001", 0, "liquid fftfilt"},
      {"plain channel", "channel/plain/read-4096", "peer/scale-and-offset/vector/read-4096", 0, "vector scale+offset"},
      {"scalar scale and offset", "peer/scale-and-offset/read-4096", "peer/scale-and-offset/vector/read-4096", 0,
       "vector scale+offset"},
  };
  PrintTable(f, "Filter kinds on reads of 4096 words", reads, sizeof reads / sizeof reads[0]);
}

void RegisterAll() {
  struct Named {
    const char* name;
    Converter c;
  };
  const Named converters[] = {
      {"plain", {0, -1, -1, 0, 1000}},
      {"iir-highpass", {4, 1000, -1, 0, 1000}},
      {"iir-highpass-warmup", {4, 1000, -1, 1, 1000}},
      {"notch", {120, 50, 1, 0, 1000}},
      {"fir-101", {114, 10000, -1, 0, 1000}},
      {"fir-101-glitch", {114, 10000, -1, 4, 1000}},
      {"fir-1001", {114, 1000, -1, 0, 1000}},
      {"fir-20001", {114, 625, -1, 0, 12500}},
      {"thermistor", {100, -1, -1, 1, 1000}},
      {"skin-conductance", {102, -1, -1, 0, 1000}},
      {"lead-off", {103, -1, -1, 0, 1000}},
      {"derivative", {111, -1, -1, 0, 1000}},
      {"spo2", {117, -1, -1, 0, 1000}},
      {"wireless-spo2-10k", {122, -1, -1, 0, 10000}},
      {"pulse-savgol-301", {125, -1, -1, 0, 1000}},
      {"wireless-biopotential", {126, 500, 100, 0, 1000}},
  };
  for (const Named& n : converters) {
    benchmark::RegisterBenchmark((std::string("channel/") + n.name + "/per-sample").c_str(), PerSample, n.c);
    benchmark::RegisterBenchmark((std::string("channel/") + n.name + "/block").c_str(), Block, n.c, kBlock);
  }
  for (const char* kind : {"plain", "notch", "fir-101", "fir-1001", "fir-20001"})
    for (const Named& n : converters)
      if (std::string(n.name) == kind)
        benchmark::RegisterBenchmark((std::string("channel/") + n.name + "/read-4096").c_str(), Block, n.c, kRead);
  benchmark::RegisterBenchmark("channel/output-sample", BM_ChannelOutputSample)->ArgName("decimation")->Arg(1)->Arg(10);
  benchmark::RegisterBenchmark("filter/biquad/2-sections/per-sample", BM_BiquadTwoSections, false);
  benchmark::RegisterBenchmark("filter/biquad/2-sections/block", BM_BiquadTwoSections, true);
  benchmark::RegisterBenchmark("peer/liquid-iir/2-sections", BM_LiquidIir, kBlock);
  benchmark::RegisterBenchmark("peer/liquid-iir/2-sections/read-4096", BM_LiquidIir, kRead);
  benchmark::RegisterBenchmark("peer/liquid-firfilt/101", BM_LiquidFirfilt, 101, kBlock);
  benchmark::RegisterBenchmark("peer/liquid-firfilt/101/read-4096", BM_LiquidFirfilt, 101, kRead);
  benchmark::RegisterBenchmark("peer/liquid-fftfilt/1001", BM_LiquidFftfilt, 1001);
  benchmark::RegisterBenchmark("peer/liquid-fftfilt/20001", BM_LiquidFftfilt, 20001);
  benchmark::RegisterBenchmark("peer/scale-and-offset", BM_ScaleAndOffset, kBlock);
  benchmark::RegisterBenchmark("peer/scale-and-offset/read-4096", BM_ScaleAndOffset, kRead);
  benchmark::RegisterBenchmark("peer/scale-and-offset/vector/read-4096", BM_ScaleAndOffsetVector, kRead);
}

}  // namespace

int main(int argc, char** argv) {
  RegisterAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Figures figures;
  benchmark::RunSpecifiedBenchmarks(&figures);
  PrintTables(figures);
  benchmark::Shutdown();
  return 0;
}
