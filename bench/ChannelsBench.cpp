// Cost of the sample path: one AddSample per raw word, per converter family, and a whole
// channel (AddSample per hardware sample, GetValue per output sample) at decimation 1 and 10.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "qltBase/channels/AnalogInChannel.h"

namespace {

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
void Prepare(CAnalogInChannel& ch, int converterType, int highPass, int lowPass, int subtype, float speed,
             int decimation) {
  const int zero = 0;
  ch.ClearModes(&zero, &zero);
  ch.m_outRate = speed;
  ch.m_hwRate = speed * decimation;
  ch.m_cutoff = 1.0f / (2.0f * decimation);
  ch.m_antiAlias.Reset();
  DesignLowHighPass(ch.m_antiAlias, ch.m_cutoff, ch.m_hwRate, 0, 0);
  ch.AddMode(CountsSpec(), "V", "Bench", highPass, lowPass, subtype, converterType);
}

void AddSampleLoop(benchmark::State& state, CAnalogInChannel& ch) {
  std::uint16_t word = 0;
  std::int64_t n = 0;
  for (auto _ : state) {
    word = static_cast<std::uint16_t>(word * 75u + 74u);  // cheap varying input
    ch.AddSample(&word);
    if (++n == 1024) {  // keep the sum bounded the way a driver's reads do
      benchmark::DoNotOptimize(ch.GetValue());
      n = 0;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// Arguments: converter type, high-pass (mHz), low-pass (Hz), subtype.
void BM_AddSample(benchmark::State& state) {
  CAnalogInChannel ch;
  Prepare(ch, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), static_cast<int>(state.range(2)),
          static_cast<int>(state.range(3)), 1000.0f, 1);
  AddSampleLoop(state, ch);
}
BENCHMARK(BM_AddSample)
    ->ArgNames({"type", "hp", "lp", "sub"})
    ->Args({0, -1, -1, 0})       // plain
    ->Args({4, 1000, -1, 0})     // IIR high-pass
    ->Args({4, 1000, -1, 1})     // IIR high-pass with warm-up
    ->Args({114, 1000, -1, 0})   // FIR high-pass, 1001 taps
    ->Args({114, 10000, -1, 4})  // FIR high-pass, 101 taps, glitch hold
    ->Args({120, 50, 1, 0})      // dual notch
    ->Args({100, -1, -1, 1})     // thermistor
    ->Args({102, -1, -1, 0})     // formula (skin conductance)
    ->Args({103, -1, -1, 0})     // lead-off window
    ->Args({111, -1, -1, 0})     // derivative
    ->Args({117, -1, -1, 0})     // SpO2
    ->Args({122, -1, -1, 0})     // wireless SpO2
    ->Args({125, -1, -1, 0})     // pulse (Savitzky-Golay, 301 taps)
    ->Args({126, 500, 100, 0});  // wireless biopotential

// A whole channel: per output sample, `decimation` AddSample calls and one GetValue.
void BM_ChannelOutputSample(benchmark::State& state) {
  const int decimation = static_cast<int>(state.range(0));
  CAnalogInChannel ch;
  Prepare(ch, 0, -1, -1, 0, 1000.0f, decimation);
  std::int16_t word = 0;
  for (auto _ : state) {
    for (int d = 0; d < decimation; ++d) {
      word = static_cast<std::int16_t>(word * 75 + 74);
      ch.AddSample(&word);
    }
    benchmark::DoNotOptimize(ch.GetValue());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChannelOutputSample)->ArgName("decimation")->Arg(1)->Arg(10);

}  // namespace

BENCHMARK_MAIN();
