#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qltBase/channels/BiquadFilter.h"
#include "qltBase/channels/UnitsConverter.h"
#include "qltBase/config/ChannelMode.h"

// One acquisition channel's sample path: every raw word is converted to units by the current
// mode's converter, anti-alias filtered and summed; GetValue returns the mean since the last
// call. Holds the channel's mode list (and the list as the driver defined it), the current
// mode's calibration and the rates set by the driver's set-up.
//
// The hot path (AddSample, GetValue) allocates nothing, takes no lock and traces nothing.
class CHardwareChannel {
 public:
  // Room that ClearModes reserves; nothing fills or reads the entries.
  struct AuxEntry {
    std::int32_t m_values[4] = {0, 0, 0, 0};
  };

  CHardwareChannel();
  // A copy takes every field but the converter; it gets its own at its next SetMode.
  CHardwareChannel(const CHardwareChannel& other);
  // A move (vector growth) takes everything, the converter included.
  CHardwareChannel(CHardwareChannel&& other) noexcept;
  // Copies calibration, running sum, mode index and marker, both mode lists, the entries and
  // the label; restarts the count and the anti-alias filter; keeps this channel's rates and
  // cutoff; drops the converter (rebuilt by the next SetMode).
  // Assignment from a temporary follows the same rule; the lists are moved, not copied.
  CHardwareChannel& operator=(const CHardwareChannel& other);
  CHardwareChannel& operator=(CHardwareChannel&& other) noexcept;

  // Virtual operations in slot order: GetValue, the four AddSample, the destructor, then
  // OwnSamplePath.
  // Mean of the samples added since the last call (NaN when none), then a new sum.
  virtual double GetValue();
  virtual int AddSample(const std::uint16_t* word);
  virtual int AddSample(const std::uint32_t* word);
  virtual int AddSample(const std::int16_t* word);
  virtual int AddSample(const std::int32_t* word);
  virtual ~CHardwareChannel();

  // The plain sample path for a raw value that is already a float (a replayed stream):
  // converter, anti-alias filter, running sum and count, as AddSample.
  void AddRawValue(float raw) { Accumulate(ConvertRaw(raw)); }

  // A read's words of this channel at once: for each of `outputs` output samples,
  // `decimation` words (words[0], words[stride], ...) through the sample path, then
  // out[o * outStride] = float(GetValue()). The results are those of the AddSample and
  // GetValue calls (long convolutions within their accuracy rule), at a fraction of the cost:
  // no call per word, the filters' state in registers, a read's block per convolution.
  template <typename Word>
  void ReadBlock(const Word* words, std::size_t stride, int decimation, std::size_t outputs, float* out,
                 std::size_t outStride);
  // True when a read's words give the same results to the bit however they are split among
  // ReadBlock calls (the plain calibration); a converter of its own may work on each block as
  // a whole.
  bool SplitsFreely() const;

  // Drops every mode and entry and reserves room; mode index 0, marker -1. The driver-defined
  // list and the converter stay.
  int ClearModes(const int* modeCount, const int* auxCount);
  // Appends a mode with no filters and the plain converter; mode 0 becomes current.
  int AddBasicMode(const ChannelModeSpec& spec);
  // Appends a mode with the given units, label, high-pass (mHz), low-pass (Hz), subtype and
  // converter type code; mode 0 becomes current and is applied.
  int AddMode(ChannelModeSpec spec, const std::string& units, const std::string& label, int highPass,
              int lowPass, int subtype, int converterType);
  // Applies m_modes[m_modeIndex]: calibration, converter, and a lower anti-alias cutoff when
  // the mode asks for one. An index outside the list changes nothing.
  void SetMode();
  // Overwrites the calibration of the channel and of its converter (drivers that calibrate
  // from a reference after SetMode).
  void SetCalibration(float gain, float offset);
  // Units text of the current mode, or "Error" (translated) when the index is outside the list.
  std::string GetModeUnits() const;
  // Fills a calibration record's option names, option type and mode list from the channel.
  int ExportModes(std::vector<std::string>& options, int& optionType, std::vector<CChannelMode>& modes);
  void SetLabel(const std::string& text) { m_label = text; }
  // The default input mode of a mode list: +-10 Volts over raw 0..65535, label "BNC".
  // `place` must be a constructed mode; it is overwritten.
  static void DefaultBncMode(CChannelMode* place);

  float m_gain = 1.0f;
  float m_offset = 0.0f;
  double m_sum = 0.0;
  std::int32_t m_count = 0;
  std::int32_t m_modeIndex = 0;
  std::int32_t m_modeMarker = 0;
  float m_hwRate = 1000.0f;   // Hz at which raw samples arrive (speed times decimation)
  float m_cutoff = 1.0f;      // anti-alias cutoff as a fraction of m_hwRate
  float m_outRate = 1000.0f;  // output rate in Hz
  std::vector<CChannelMode> m_modes;
  std::vector<CChannelMode> m_originalModes;
  std::vector<AuxEntry> m_auxEntries;
  BiquadFilter m_antiAlias;
  std::unique_ptr<CQltHardwareChUnitsConverter> m_converter;
  std::string m_label = "-";

 protected:
  // True when AddSample and GetValue are this class's: ReadBlock may run them its own way.
  virtual bool OwnSamplePath() const { return true; }

  // Converts a raw value; a channel without a converter applies its own calibration.
  float ConvertRaw(float raw) {
    return m_converter ? m_converter->Convert(&raw) : m_gain * raw + m_offset;
  }
  float ConvertRawWord(float raw, std::uint32_t word) {
    return m_converter ? m_converter->ConvertWord(&raw, word) : m_gain * raw + m_offset;
  }
  void Accumulate(float y) {
    m_sum += m_antiAlias.Step(y);
    ++m_count;
  }
  // The channel part of an assignment (copy and move follow one rule).
  void AssignChannel(const CHardwareChannel& other);
  void AssignChannel(CHardwareChannel&& other) noexcept;

 private:
  // Calibration, sum, mode index and marker; count, filter and converter restart.
  void AssignCalibration(const CHardwareChannel& other);
  // Where ReadPiece converts, filters and sums a piece (raw and units only for a converter of
  // its own).
  struct PieceSpace {
    float* raw;
    float* units;
    double* filtered;
    double* sums;
    std::int32_t* counts;
  };
  // ReadPiece's way for the plain calibration (g, o) at decimation 1 behind identity anti-alias
  // sections: the values straight to the outputs, the same to the bit. False, with the channel
  // unchanged, where it does not apply or a value is not finite.
  template <typename Word>
  bool PassThroughPiece(const Word* words, std::size_t stride, std::size_t n, float g, float o, float*& out,
                        std::size_t outStride);
  // The same for a converter's values units[0..n) at decimation 1.
  bool PassThroughUnits(const float* units, std::size_t n, float*& out, std::size_t outStride);
  template <typename Word>
  void ReadPiece(const Word* words, std::size_t stride, int decimation, std::size_t n, float*& out,
                 std::size_t outStride, int& phase, const PieceSpace& space);
  // Sizes ReadBlock's working space for a converter of its own, once: SetMode does as it sets
  // such a converter, ReadBlock where no SetMode did.
  void SizeBlockSpace();
  // ReadBlock's working space for a converter of its own, kept once sized.
  std::vector<float> m_blockRaw, m_blockUnits;
  std::vector<double> m_blockFiltered, m_blockSums;
  std::vector<std::int32_t> m_blockCounts;
};
