/*
 * Base hardware channel: turns a mode's settings into a calibration, a converter and an anti-alias
 * biquad, then turns raw words into averaged outputs. SetMode derives gain and offset from the
 * mode's two calibration points, builds the converter that the mode's type code picks through
 * BuildConverter, and may redesign the anti-alias filter. Words reach outputs either one at a time
 * (AddSample accumulates, GetValue averages and clears) or through ReadBlock, which splits a read
 * into pieces and per piece converts, filters and averages each run of `decimation` values. m_sum
 * and m_count carry an unfinished output across calls of either kind.
 */
#include "qltBase/channels/HardwareChannel.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "qltBase/channels/QltHardware73xDoutCh.h"
#include "qltBase/channels/QltHardwareAudioBeep.h"
#include "qltBase/channels/QltHardwareBioTempCh.h"
#include "qltBase/channels/QltHardwareChVX2SKEV.h"
#include "qltBase/channels/QltHardwareClampDataCh.h"
#include "qltBase/channels/QltHardwareCMBIOCh.h"
#include "qltBase/channels/QltHardwareDerivativeCh.h"
#include "qltBase/channels/QltHardwareEMBIOCh.h"
#include "qltBase/channels/QltHardwareFilterCh.h"
#include "qltBase/channels/QltHardwareFIRFilterCh.h"
#include "qltBase/channels/QltHardwareGSR830Ch.h"
#include "qltBase/channels/QltHardwareGSRCh.h"
#include "qltBase/channels/QltHardwareLeadOffCh.h"
#include "qltBase/channels/QltHardwareMorvaLeadOffCh.h"
#include "qltBase/channels/QltHardwareMorvaLeadOffPosNegCh.h"
#include "qltBase/channels/QltHardwareNotchFilterCh.h"
#include "qltBase/channels/QltHardwareRespCh.h"
#include "qltBase/channels/QltHardwareSPO2Ch.h"
#include "qltBase/channels/QltHardwareTemperatureCh.h"
#include "qltBase/channels/QltHardwareTMBIO_OhmCh.h"
#include "qltBase/channels/QltHardwareTreloRespCh.h"
#include "qltBase/channels/QltHardwareVx2PulseCh.h"
#include "qltBase/channels/QltHardwareVX2SPO2Ch.h"
#include "util/Text.h"

namespace {

using ConverterPtr = std::unique_ptr<CQltHardwareChUnitsConverter>;

// What a converter type code asks of the anti-alias filter.
enum class AntiAlias { kNone, kLowPass, kLowPassTenth, kLowPassFivefold, kFixedQuarter };

// The converter, plus which anti-alias design SetMode should make for it; kNone leaves the
// existing filter as it is.
struct ConverterChoice {
  ConverterPtr converter;
  AntiAlias request = AntiAlias::kNone;
};

// Builds the converter that a mode's converter type code selects.
ConverterChoice BuildConverter(const CChannelMode& m, float gain, float offset, float hw) {
  const int hp = m.m_highPass;
  ConverterChoice c;
  // Lambdas, so that only the case that is chosen builds an object.
  auto plain = [&] { return std::make_unique<CQltHardwareChUnitsConverter>(gain, offset); };
  auto highPass = [&] { return std::make_unique<CQltHardwareFilterCh>(gain, offset, hw, hp, m.m_subtype); };
  switch (m.m_converterType) {
    case 3:
    case 7:
      c.converter = plain();
      c.request = AntiAlias::kLowPassFivefold;
      break;
    case 101:
      // For an integer hp, hp > 0 here and hp < 1 in case 4 split alike: any positive high-pass
      // gets CQltHardwareFilterCh.
      c.converter = hp > 0 ? ConverterPtr(highPass()) : plain();
      c.request = AntiAlias::kLowPass;
      break;
    case 4:
      c.converter = hp < 1 ? plain() : ConverterPtr(highPass());
      c.request = AntiAlias::kLowPass;
      break;
    case 114:
      // Three ranges of hp: 0 or below takes the plain calibration, 1 to 500 CQltHardwareFilterCh,
      // above 500 the FIR converter (hp = 600 takes the FIR one).
      if (hp < 1) c.converter = plain();
      else if (hp > 500) c.converter = std::make_unique<CQltHardwareFIRFilterCh>(gain, offset, hw, hp, m.m_subtype);
      else c.converter = highPass();
      c.request = AntiAlias::kLowPass;
      break;
    case 100:
      // Subtype 0 asks for no anti-alias filter; any other subtype selects a thermistor table.
      if (m.m_subtype == 0) {
        c.converter = plain();
      } else {
        c.converter = std::make_unique<CQltHardwareTemperatureCh>(gain, offset, ThermistorTable(m.m_subtype));
        c.request = AntiAlias::kLowPassTenth;
      }
      break;
    case 102:
      c.converter = std::make_unique<CQltHardwareGSRCh>(gain, offset);
      c.request = AntiAlias::kLowPassTenth;
      break;
    case 103: c.converter = std::make_unique<CQltHardwareLeadOffCh>(gain, offset, hw); break;
    case 104:
      c.converter = std::make_unique<CQltHardwareBioTempCh>(gain, offset);
      c.request = AntiAlias::kLowPassTenth;
      break;
    case 105:
      c.converter = std::make_unique<CQltHardwareTMBIO_OhmCh>(gain, offset);
      c.request = AntiAlias::kLowPassTenth;
      break;
    case 106:
      c.converter = std::make_unique<CQltHardwareEMBIOCh>(gain, offset);
      c.request = AntiAlias::kLowPassTenth;
      break;
    case 107:
      c.converter = std::make_unique<CQltHardwareRespCh>(gain, offset);
      c.request = AntiAlias::kLowPassTenth;
      break;
    case 108:
      c.converter = std::make_unique<CQltHardwareCMBIOCh>(gain, offset);
      c.request = AntiAlias::kLowPassTenth;
      break;
    case 109: c.converter = std::make_unique<CQltHardware73xDoutCh>(gain, offset); break;
    case 111:
      c.converter = std::make_unique<CQltHardwareDerivativeCh>(gain, offset);
      c.request = AntiAlias::kLowPassTenth;
      break;
    case 115: c.converter = std::make_unique<CQltHardwareMorvaLeadOffCh>(gain, offset); break;
    case 116: c.converter = std::make_unique<CQltHardwareMorvaLeadOffPosNegCh>(gain, offset); break;
    case 117: c.converter = std::make_unique<CQltHardwareSPO2Ch>(gain, offset, hw); break;
    case 118:
      c.converter = std::make_unique<CQltHardwareClampDataCh>(gain, offset, m.m_displayMax, m.m_displayMin);
      break;
    case 119:
      c.converter = std::make_unique<CQltHardwareTreloRespCh>(gain, offset);
      c.request = AntiAlias::kLowPassTenth;
      break;
    case 120:
      c.converter = std::make_unique<CQltHardwareNotchFilterCh>(gain, offset, hw, hp, m.m_lowPass);
      break;
    case 122: c.converter = std::make_unique<CQltHardwareVX2SPO2Ch>(gain, offset, hw); break;
    case 123:
      c.converter = std::make_unique<CQltHardwareGSR830Ch>(gain, offset);
      c.request = AntiAlias::kLowPassTenth;
      break;
    case 124: c.converter = std::make_unique<CQltHardwareAudioBeep>(gain, offset); break;
    case 125:
      c.converter = std::make_unique<CQltHardwareVx2PulseCh>(gain, offset, hw);
      c.request = AntiAlias::kLowPassTenth;
      break;
    case 126:
      c.converter = std::make_unique<CQltHardwareChVX2SKEV>(gain, offset, hw, hp, m.m_subtype);
      c.request = AntiAlias::kFixedQuarter;
      break;
    // An unknown code gets the plain calibration and no anti-alias request.
    default: c.converter = plain(); break;
  }
  return c;
}

// Its calibration points map raw 0 to -5 units and raw 65535 to 5, which SetMode turns into a gain
// of 10/65535 and an offset of -5.
CChannelMode MakeDefaultMode() {
  ChannelModeSpec spec;
  spec.m_displayMax = 5.0f;
  spec.m_displayMin = -5.0f;
  spec.m_upperUnits = 5.0f;
  spec.m_upperRaw = 65535.0f;
  spec.m_lowerUnits = -5.0f;
  spec.m_lowerRaw = 0.0f;
  spec.m_gainCode = 1;
  spec.m_modeUnits = "Volts";
  spec.m_modeLabel = "Record";
  spec.m_settingCode = 0;
  return CChannelMode(spec);
}

}  // namespace

// A new channel holds one default mode and the same list as its originals; the constructor itself
// does not call SetMode.
CHardwareChannel::CHardwareChannel() {
  m_modes.push_back(MakeDefaultMode());
  m_originalModes = m_modes;
  m_modes = m_originalModes;
  m_antiAlias.Reset();
}

// The copy gets no converter and no block space: until SetMode runs, ReadBlock's path converts it
// with m_gain and m_offset, and SizeBlockSpace allocates when it is first needed.
CHardwareChannel::CHardwareChannel(const CHardwareChannel& o)
    : m_gain(o.m_gain),
      m_offset(o.m_offset),
      m_sum(o.m_sum),
      m_count(o.m_count),
      m_modeIndex(o.m_modeIndex),
      m_modeMarker(o.m_modeMarker),
      m_hwRate(o.m_hwRate),
      m_cutoff(o.m_cutoff),
      m_outRate(o.m_outRate),
      m_modes(o.m_modes),
      m_originalModes(o.m_originalModes),
      m_auxEntries(o.m_auxEntries),
      m_antiAlias(o.m_antiAlias),
      m_label(o.m_label) {}

// Unlike the copy, the move takes the converter along; the block buffers still stay behind.
CHardwareChannel::CHardwareChannel(CHardwareChannel&& o) noexcept
    : m_gain(o.m_gain),
      m_offset(o.m_offset),
      m_sum(o.m_sum),
      m_count(o.m_count),
      m_modeIndex(o.m_modeIndex),
      m_modeMarker(o.m_modeMarker),
      m_hwRate(o.m_hwRate),
      m_cutoff(o.m_cutoff),
      m_outRate(o.m_outRate),
      m_modes(std::move(o.m_modes)),
      m_originalModes(std::move(o.m_originalModes)),
      m_auxEntries(std::move(o.m_auxEntries)),
      m_antiAlias(std::move(o.m_antiAlias)),
      m_converter(std::move(o.m_converter)),
      m_label(std::move(o.m_label)) {}

// Copies the calibration and the mode position but zeroes the count, resets the filter history and
// drops the converter, so the plain calibration applies until SetMode. m_hwRate, m_cutoff and
// m_outRate keep this channel's own values.
void CHardwareChannel::AssignCalibration(const CHardwareChannel& o) {
  m_gain = o.m_gain;
  m_offset = o.m_offset;
  m_sum = o.m_sum;
  m_count = 0;
  m_modeIndex = o.m_modeIndex;
  m_modeMarker = o.m_modeMarker;
  m_antiAlias.Reset();
  m_converter.reset();
}

void CHardwareChannel::AssignChannel(const CHardwareChannel& o) {
  // Without this guard, the move overload would move this channel's own vectors into themselves.
  if (this == &o) return;
  AssignCalibration(o);
  m_modes = o.m_modes;
  m_originalModes = o.m_originalModes;
  m_auxEntries = o.m_auxEntries;
  m_label = o.m_label;
}

void CHardwareChannel::AssignChannel(CHardwareChannel&& o) noexcept {
  if (this == &o) return;
  AssignCalibration(o);
  m_modes = std::move(o.m_modes);
  m_originalModes = std::move(o.m_originalModes);
  m_auxEntries = std::move(o.m_auxEntries);
  m_label = std::move(o.m_label);
}

CHardwareChannel& CHardwareChannel::operator=(const CHardwareChannel& o) {
  AssignChannel(o);
  return *this;
}

CHardwareChannel& CHardwareChannel::operator=(CHardwareChannel&& o) noexcept {
  AssignChannel(std::move(o));
  return *this;
}

CHardwareChannel::~CHardwareChannel() = default;

// With no sample since the last call, m_count is 0 and the division gives NaN, or an infinity when
// m_sum is not zero.
double CHardwareChannel::GetValue() {
  const double v = m_sum / m_count;
  m_sum = 0.0;
  m_count = 0;
  return v;
}

int CHardwareChannel::AddSample(const std::uint16_t* word) {
  Accumulate(ConvertRaw(static_cast<float>(*word)));
  return 0;
}

int CHardwareChannel::AddSample(const std::uint32_t* word) {
  // The 32-bit overload also hands the word itself on, because a float cannot hold every 32-bit
  // value.
  Accumulate(ConvertRawWord(static_cast<float>(*word), *word));
  return 0;
}

int CHardwareChannel::AddSample(const std::int16_t* word) {
  Accumulate(ConvertRaw(static_cast<float>(*word)));
  return 0;
}

int CHardwareChannel::AddSample(const std::int32_t* word) {
  Accumulate(ConvertRaw(static_cast<float>(*word)));
  return 0;
}

namespace {
// Words that ReadBlock takes through each stage at a time: a converter of its own takes the
// read's block at once (a convolution's block); the plain calibration goes in small pieces
// whose working space on the stack stays in the first-level cache from channel to channel.
constexpr std::size_t kBlockPiece = 16384;
// On the stack, 512 filtered doubles, 513 sums and 513 counts come to 4096 + 4104 + 2052 = 10252
// bytes per ReadBlock call.
constexpr std::size_t kPlainPiece = 512;

// typeid compares the dynamic type, so a subclass that overrides nothing, such as
// CQltHardwareTreloRespCh, still counts as not plain and takes the block path.
bool IsPlain(const CQltHardwareChUnitsConverter* c) {
  return c == nullptr || typeid(*c) == typeid(CQltHardwareChUnitsConverter);
}

// True when g * float(w) + o is finite for every word w of the type. The largest |float(w)| is
// at most the type's largest magnitude rounded up; each float step (product, sum) rounds its
// exact value by a factor of at most 1 + 2^-24, so an exact bound below half FLT_MAX (the double
// computation of it errs far less) keeps every value finite.
template <typename Word>
bool PlainValuesFinite(float g, float o) {
  if (!std::isfinite(g) || !std::isfinite(o)) return false;
  // The largest magnitude is 32768 for int16, 65536 for uint16, 2^31 for int32 and 2^32 for
  // uint32; for uint32 with g = 1 and o = 0 the bound, about 4.3e9, is far below FLT_MAX / 2.
  const double largest = std::max(-static_cast<double>(std::numeric_limits<Word>::min()),
                                  static_cast<double>(std::numeric_limits<Word>::max()) + 1.0);
  return std::fabs(static_cast<double>(g)) * largest + std::fabs(static_cast<double>(o)) < 0.5 * static_cast<double>(FLT_MAX);
}

// out[i * outStride] = 0.0f + (g * float(words[i * stride]) + o) for i in [0, n), the values known
// finite. Contiguous 16-bit words go eight at a time as vectors, whatever the compiler's
// options; the steps per value are the scalar ones, so the bits are too.
template <typename Word>
void PlainValues(const Word* words, std::size_t stride, std::size_t n, float g, float o, float* out,
                 std::size_t outStride) {
  std::size_t i = 0;
  if constexpr (sizeof(Word) == 2) {
    if (stride == 1 && outStride == 1) {
      // These are vector types of the compiler's extension. Each lane widens a 16-bit word to
      // int32 and then to float; both steps are exact for 16-bit words, just as static_cast<float>
      // is.
      typedef Word Words8 __attribute__((vector_size(16)));
      typedef std::int32_t Ints8 __attribute__((vector_size(32)));
      typedef float Floats8 __attribute__((vector_size(32)));
      const Floats8 gv = {g, g, g, g, g, g, g, g}, ov = {o, o, o, o, o, o, o, o}, zero = {0, 0, 0, 0, 0, 0, 0, 0};
      for (; i + 8 <= n; i += 8) {
        Words8 w;
        std::memcpy(&w, words + i, sizeof w);
        // The 0.0f + turns a -0.0 into +0.0 and leaves every other value as it is, matching the
        // scalar loop below.
        const Floats8 y = zero + (gv * __builtin_convertvector(__builtin_convertvector(w, Ints8), Floats8) + ov);
        std::memcpy(out + i, &y, sizeof y);
      }
    }
  }
  // This loop takes the tail, any stride other than 1 and all 32-bit words.
  for (; i < n; ++i) out[i * outStride] = 0.0f + (g * static_cast<float>(words[i * stride]) + o);
}
}  // namespace

// Only such a channel may have its reads split freely: its converter keeps no state, so where a
// read is cut makes no difference.
bool CHardwareChannel::SplitsFreely() const { return OwnSamplePath() && IsPlain(m_converter.get()); }

// Allocates once; after that the non-empty m_blockRaw makes later calls return at once. Sums and
// counts get one slot more than a piece.
void CHardwareChannel::SizeBlockSpace() {
  if (!m_blockRaw.empty()) return;
  m_blockRaw.resize(kBlockPiece);
  m_blockUnits.resize(kBlockPiece);
  m_blockFiltered.resize(kBlockPiece);
  m_blockSums.resize(kBlockPiece + 1);
  m_blockCounts.resize(kBlockPiece + 1);
}

template <typename Word>
void CHardwareChannel::ReadBlock(const Word* words, std::size_t stride, int decimation, std::size_t outputs,
                                 float* out, std::size_t outStride) {
  // Nothing is written and no sample is consumed for a decimation below 1 or for zero outputs.
  if (decimation < 1 || outputs == 0) return;
  const std::size_t d = static_cast<std::size_t>(decimation);
  // Channels that keep their own sample path, such as the DAC and digital-input channels, take d
  // words through their own AddSample and then one GetValue per output; for the DAC channel, an
  // output is therefore the largest of its d values.
  if (!OwnSamplePath()) {
    for (std::size_t o = 0; o < outputs; ++o, out += outStride) {
      for (std::size_t k = 0; k < d; ++k, words += stride) AddSample(words);
      *out = static_cast<float>(GetValue());
    }
    return;
  }
  const bool plain = IsPlain(m_converter.get());
  // The plain path needs no raw or units buffers, since it calibrates straight into filtered.
  double plainFiltered[kPlainPiece], plainSums[kPlainPiece + 1];
  std::int32_t plainCounts[kPlainPiece + 1];
  PieceSpace space{nullptr, nullptr, plainFiltered, plainSums, plainCounts};
  std::size_t piece = kPlainPiece;
  if (!plain) {
    SizeBlockSpace();
    space = {m_blockRaw.data(), m_blockUnits.data(), m_blockFiltered.data(), m_blockSums.data(), m_blockCounts.data()};
    piece = kBlockPiece;
  }
  // Whole outputs per piece where they fit, so that a piece ends on an output.
  const std::size_t perPiece = d <= piece ? (piece / d) * d : piece;
  std::size_t left = outputs * d;
  // phase counts the words of the current output within this call. Since the call reads outputs ×
  // d words, phase ends at 0, while m_sum and m_count also bring samples added before the call
  // into the first output.
  int phase = 0;
  while (left > 0) {
    const std::size_t n = std::min(left, perPiece);
    ReadPiece(words, stride, decimation, n, out, outStride, phase, space);
    words += n * stride;
    left -= n;
  }
}

template <typename Word>
bool CHardwareChannel::PassThroughPiece(const Word* words, std::size_t stride, std::size_t n, float g, float o,
                                        float*& out, std::size_t outStride) {
  namespace bq = qlt::channels::biquad;
  BiquadFilter& f = m_antiAlias;
  // At least three values are needed to rebuild the history, and both sections must be identities
  // for the outputs to be the inputs.
  if (n < 3 || !bq::IsIdentity(f.m_coef[0]) || !bq::IsIdentity(f.m_coef[1])) return false;
  if (f.m_samplesSeen != 0 && !bq::HistoryFinite(f.m_state)) return false;
  // Identity sections pass a finite value through and a decimation of 1 makes every value an
  // output: (0.0 + double(y)) as a float is 0.0f + y. The first output takes the open sum.
  const auto value = [&](std::size_t i) { return g * static_cast<float>(words[i * stride]) + o; };
  // The first value is kept apart because out[0] is written again below with the open sum.
  const float first = value(0);
  if (PlainValuesFinite<Word>(g, o)) {
    // Every value finite whatever the words: no value needs a look.
    PlainValues(words, stride, n, g, o, out, outStride);
  } else {
    float probe[4] = {0, 0, 0, 0};  // y - y: 0 for a finite y, NaN otherwise
    probe[0] += first - first;
    std::size_t i = 1;
    for (; i + 4 <= n; i += 4) {
      for (std::size_t k = 0; k < 4; ++k) {
        const float y = value(i + k);
        probe[k] += y - y;
        out[(i + k) * outStride] = 0.0f + y;
      }
    }
    for (; i < n; ++i) {
      const float y = value(i);
      probe[0] += y - y;
      out[i * outStride] = 0.0f + y;
    }
    // A value that is not finite: the caller's general path writes every output again.
    if ((probe[0] + probe[1]) + (probe[2] + probe[3]) != 0.0f) return false;
  }
  // For example m_sum 3.0 with m_count 2 and a first value of 1.5 gives (3 + 1.5) / 3 = 1.5.
  out[0] = static_cast<float>((m_sum + static_cast<double>(first)) / (m_count + 1));
  // The history follows the last three values, as the sections' own pass-through leaves it.
  f.m_samplesSeen = f.m_samplesSeen == 0 ? 1 : f.m_samplesSeen;
  // Every section gets the same x and y, since an identity section outputs its input.
  for (double(&st)[6] : f.m_state) {
    st[BiquadFilter::kX2] = st[BiquadFilter::kY2] = static_cast<double>(value(n - 3));
    st[BiquadFilter::kX1] = st[BiquadFilter::kY1] = static_cast<double>(value(n - 2));
    st[BiquadFilter::kX0] = st[BiquadFilter::kY0] = static_cast<double>(value(n - 1));
  }
  out += n * outStride;
  // Every value was an output, so no sum stays open.
  m_sum = 0.0;
  m_count = 0;
  return true;
}

// The values here come from a converter, so no bound on them is known in advance and each one is
// probed before anything is written.
bool CHardwareChannel::PassThroughUnits(const float* units, std::size_t n, float*& out, std::size_t outStride) {
  namespace bq = qlt::channels::biquad;
  BiquadFilter& f = m_antiAlias;
  if (n < 3 || !bq::IsIdentity(f.m_coef[0]) || !bq::IsIdentity(f.m_coef[1])) return false;
  if (f.m_samplesSeen != 0 && !bq::HistoryFinite(f.m_state)) return false;
  float probe[8] = {0, 0, 0, 0, 0, 0, 0, 0};  // y - y: 0 for a finite y, NaN otherwise
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (std::size_t k = 0; k < 8; ++k) probe[k] += units[i + k] - units[i + k];
  for (; i < n; ++i) probe[0] += units[i] - units[i];
  if (((probe[0] + probe[1]) + (probe[2] + probe[3])) + ((probe[4] + probe[5]) + (probe[6] + probe[7])) != 0.0f)
    return false;
  // As in PassThroughPiece: (0.0 + double(y)) as a float is 0.0f + y; the first output takes
  // the open sum; the history follows the last three values.
  out[0] = static_cast<float>((m_sum + static_cast<double>(units[0])) / (m_count + 1));
  if (outStride == 1) {
    for (i = 1; i < n; ++i) out[i] = 0.0f + units[i];  // vectorises
  } else {
    for (i = 1; i < n; ++i) out[i * outStride] = 0.0f + units[i];
  }
  f.m_samplesSeen = f.m_samplesSeen == 0 ? 1 : f.m_samplesSeen;
  for (double(&st)[6] : f.m_state) {
    st[BiquadFilter::kX2] = st[BiquadFilter::kY2] = static_cast<double>(units[n - 3]);
    st[BiquadFilter::kX1] = st[BiquadFilter::kY1] = static_cast<double>(units[n - 2]);
    st[BiquadFilter::kX0] = st[BiquadFilter::kY0] = static_cast<double>(units[n - 1]);
  }
  out += n * outStride;
  m_sum = 0.0;
  m_count = 0;
  return true;
}

template <typename Word>
void CHardwareChannel::ReadPiece(const Word* words, std::size_t stride, int decimation, std::size_t n, float*& out,
                                 std::size_t outStride, int& phase, const PieceSpace& space) {
  double* v = space.filtered;

  // The converter: the plain calibration inline (straight into the filter's buffer), 32-bit
  // words word by word (a converter may take them apart), anything else a block at a time.
  CQltHardwareChUnitsConverter* c = m_converter.get();
  if (IsPlain(c)) {
    // The converter's own gain and offset are used when one exists; SetCalibration keeps them
    // equal to the channel's.
    const float g = c ? c->m_gain : m_gain, o = c ? c->m_offset : m_offset;
    // out is a reference that only advances on success, so on a false return the general path
    // below writes the same outputs again from where it was.
    if (decimation == 1 && PassThroughPiece(words, stride, n, g, o, out, outStride)) return;
    // The value is computed in float and then widened, the same float steps as in the
    // pass-through.
    for (std::size_t i = 0; i < n; ++i) v[i] = g * static_cast<float>(words[i * stride]) + o;
  } else {
    float* raw = space.raw;
    float* units = space.units;
    for (std::size_t i = 0; i < n; ++i) raw[i] = static_cast<float>(words[i * stride]);
    if constexpr (std::is_same_v<Word, std::uint32_t>) {
      // Word by word with the word itself: a float has a 24-bit significand, so the word 16777217
      // becomes 16777216 in raw.
      for (std::size_t i = 0; i < n; ++i) units[i] = c->ConvertWord(raw + i, words[i * stride]);
    } else {
      c->ConvertBlock(raw, units, n);
    }
    if (decimation == 1 && PassThroughUnits(units, n, out, outStride)) return;
    for (std::size_t i = 0; i < n; ++i) v[i] = units[i];
  }
  // The anti-alias filter works on the piece in place, carrying its history between pieces and
  // calls.
  m_antiAlias.StepBlock(v, n);

  if (decimation == 1 && n > 0) {
    // Every word is an output: the open sum joins the first; each later one is
    // (0.0 + v) / 1, which is 0.0 + v exactly.
    out[0] = static_cast<float>((m_sum + v[0]) / (m_count + 1));
    for (std::size_t i = 1; i < n; ++i) out[i * outStride] = static_cast<float>(0.0 + v[i]);
    out += n * outStride;
    m_sum = 0.0;
    m_count = 0;
    return;
  }

  // Sums in the order of the single calls; the divisions after the loop.
  double* sums = space.sums;
  std::int32_t* counts = space.counts;
  std::size_t outputs = 0;
  double sum = m_sum;
  std::int32_t count = m_count;
  int at = phase;
  for (std::size_t i = 0; i < n; ++i) {
    sum += v[i];
    ++count;
    if (++at == decimation) {
      sums[outputs] = sum;
      counts[outputs] = count;
      ++outputs;
      sum = 0.0;
      count = 0;
      at = 0;
    }
  }
  // Saved so that the next piece or call continues the open output.
  phase = at;
  m_sum = sum;
  m_count = count;
  // Each count is at least 1, because an output is only closed right after a count increment.
  for (std::size_t k = 0; k < outputs; ++k) out[k * outStride] = static_cast<float>(sums[k] / counts[k]);
  out += outputs * outStride;
}

// The template is defined in this file, so these four word types are its only instances.
template void CHardwareChannel::ReadBlock(const std::uint16_t*, std::size_t, int, std::size_t, float*, std::size_t);
template void CHardwareChannel::ReadBlock(const std::uint32_t*, std::size_t, int, std::size_t, float*, std::size_t);
template void CHardwareChannel::ReadBlock(const std::int16_t*, std::size_t, int, std::size_t, float*, std::size_t);
template void CHardwareChannel::ReadBlock(const std::int32_t*, std::size_t, int, std::size_t, float*, std::size_t);

int CHardwareChannel::ClearModes(const int* modeCount, const int* auxCount) {
  // Reservations are hints from the driver's table; absurd counts are not honoured.
  constexpr int kMaxReserve = 4096;
  m_modes.clear();
  m_auxEntries.clear();
  // Reservation only for counts from 1 to 4096; other values just skip it. m_originalModes is not
  // cleared here.
  if (modeCount && *modeCount > 0 && *modeCount <= kMaxReserve) m_modes.reserve(static_cast<size_t>(*modeCount));
  if (auxCount && *auxCount > 0 && *auxCount <= kMaxReserve) m_auxEntries.reserve(static_cast<size_t>(*auxCount));
  m_modeIndex = 0;
  m_modeMarker = -1;
  return 0;
}

int CHardwareChannel::AddBasicMode(const ChannelModeSpec& spec) {
  m_modes.emplace_back(spec);
  // Each add goes back to mode 0 and takes a fresh snapshot into m_originalModes, so after any
  // number of adds the channel runs the first mode.
  m_modeIndex = 0;
  m_originalModes = m_modes;
  SetMode();
  return 0;
}

int CHardwareChannel::AddMode(ChannelModeSpec spec, const std::string& units, const std::string& label,
                              int highPass, int lowPass, int subtype, int converterType) {
  spec.m_modeUnits = units;
  spec.m_modeLabel = label;
  // emplace_back returns a reference to the new element, which stays valid until m_modes next
  // changes.
  CChannelMode& mode = m_modes.emplace_back(spec);
  mode.m_highPass = highPass;
  mode.m_lowPass = lowPass;
  mode.m_subtype = subtype;
  mode.m_converterType = converterType;
  m_originalModes = m_modes;
  m_modeIndex = 0;
  SetMode();
  return 0;
}

void CHardwareChannel::SetMode() {
  const int k = m_modeIndex;
  // For an index out of range nothing changes, and the previous converter and calibration stay.
  if (k < 0 || static_cast<size_t>(k) >= m_modes.size()) return;
  CChannelMode& m = m_modes[static_cast<size_t>(k)];
  // Coinciding raw points: the identity calibration between the two units values.
  if (m.m_upperRaw == m.m_lowerRaw) {
    m.m_upperRaw = m.m_upperUnits;
    m.m_lowerRaw = m.m_lowerUnits;
  }
  // For the default mode: gain = 10 / 65535 ≈ 1.526e-4 and offset = 5 - gain × 65535 = -5.
  m_gain = (m.m_upperUnits - m.m_lowerUnits) / (m.m_upperRaw - m.m_lowerRaw);
  m_offset = m.m_upperUnits - m_gain * m.m_upperRaw;

  // The old converter is freed before its replacement is built.
  m_converter.reset();
  ConverterChoice choice = BuildConverter(m, m_gain, m_offset, m_hwRate);
  m_converter = std::move(choice.converter);
  // A converter of its own works on ReadBlock's space: sized here, with the set-up, so that a
  // recording's reads allocate nothing.
  if (!IsPlain(m_converter.get())) SizeBlockSpace();

  const double hw = m_hwRate;
  double w = 0.0;
  float v = 0.0f;
  // With lowPass 100 and hw 1000: kLowPass gives v = 0.05, kLowPassTenth 0.005, kLowPassFivefold
  // 0.25; kFixedQuarter is 0.25 whatever the cut-off, but it still needs a positive lowPass.
  switch (choice.request) {
    case AntiAlias::kNone: return;
    case AntiAlias::kLowPass:
      w = m.m_lowPass;
      v = static_cast<float>(w / (2.0 * hw));
      break;
    case AntiAlias::kLowPassTenth:
      w = m.m_lowPass / 10.0;
      v = static_cast<float>(w / (2.0 * hw));
      break;
    case AntiAlias::kLowPassFivefold:
      w = m.m_lowPass;
      v = 5.0f * static_cast<float>(w / (2.0 * hw));
      break;
    case AntiAlias::kFixedQuarter:
      w = m.m_lowPass;
      v = 0.25f;
      break;
  }
  // m_cutoff only falls: a later mode with a higher v keeps the lower filter already designed, and
  // a zero lowPass designs nothing.
  if (w > 0.0 && v < m_cutoff) {
    m_antiAlias.Reset();
    m_cutoff = v;
    DesignLowHighPass(m_antiAlias, v, hw, 0, 0);
  }
}

// Both copies are set because ReadPiece reads the converter's copy whenever a converter exists.
void CHardwareChannel::SetCalibration(float gain, float offset) {
  m_gain = gain;
  m_offset = offset;
  if (m_converter) {
    m_converter->m_gain = gain;
    m_converter->m_offset = offset;
  }
}

std::string CHardwareChannel::GetModeUnits() const {
  // An index out of range gives the translated word rather than a mode's units.
  if (m_modeIndex < 0 || static_cast<size_t>(m_modeIndex) >= m_modes.size()) return qlt::Tr("Error");
  return m_modes[static_cast<size_t>(m_modeIndex)].m_modeUnits;
}

void CHardwareChannel::DefaultBncMode(CChannelMode* place) {
  // The same mode a channel record starts from.
  *place = CChannelMode::DefaultInputMode();
}

int CHardwareChannel::ExportModes(std::vector<std::string>& options, int& optionType,
                                  std::vector<CChannelMode>& modes) {
  // A caller's empty list is filled from the originals, unless that list is m_originalModes
  // itself.
  if (modes.empty() && &modes != &m_originalModes) modes = m_originalModes;
  const bool valid = m_modeIndex >= 0 && static_cast<size_t>(m_modeIndex) < m_modes.size();
  const int t = valid ? m_modes[static_cast<size_t>(m_modeIndex)].m_converterType : 0;

  // Only types 1 to 99 that match the caller's optionType keep the record's modes; t is 0 when the
  // mode index is out of range, so such a channel takes the else branch.
  if (t >= 1 && t <= 99 && t == optionType) {
    // The record's own modes stay in use.
    optionType = t;
    // Type 4 copies as many current modes as there are originals; other types copy none.
    const size_t n = t == 4 ? m_originalModes.size() : 0;
    // options[0] is reserved, so n modes need n + 1 options for options[j + 1] to exist.
    if (options.size() < n + 1) options.resize(n + 1);
    if (m_modes.size() >= n) {
      if (modes.size() < n) {
        CChannelMode bnc(0, 0, 0, 0, 0, 0, std::string(), std::string());
        DefaultBncMode(&bnc);
        // Modes missing from the caller's list are padded with the default input mode.
        modes.resize(n, bnc);
      }
      for (size_t j = 0; j < n; ++j) {
        modes[j] = m_modes[j];
        options[j + 1] = modes[j].m_modeLabel;
      }
    }
    // The caller's list becomes the channel's, and an empty result falls back to the originals.
    if (&modes != &m_modes) m_modes = modes;
    if (m_modes.empty()) {
      m_modes = m_originalModes;
      modes = m_modes;
    }
    // Option k + 1 names mode k: append the labels of the modes that have no option yet.
    const size_t c = options.size();
    // Option k + 1 names mode k, so c options already name modes 0 to c - 2. For example c = 3
    // covers modes 0 and 1, and the loop appends from mode 2 on.
    for (size_t i = c - 1; i < modes.size(); ++i) options.push_back(modes[i].m_modeLabel);
  } else {
    if (&modes != &m_modes) modes = m_modes;
    options.clear();
    // In this branch, option 0 is always "Off" and option k + 1 is the label of m_modes[k].
    options.push_back(qlt::Tr("Off"));
    for (const CChannelMode& m : m_modes) options.push_back(m.m_modeLabel);
    optionType = t;
  }
  return 0;
}
