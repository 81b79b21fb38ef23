/*
 * Converts a calibrated reading into a fractional table index by searching a table and
 * interpolating linearly. ThermistorTable hands out one of five static tables, each with
 * decreasing entries. The converter keeps a pointer to the chosen table and saves the index where
 * the last search stopped, so a slowly changing reading needs only a step or two per sample. The
 * result is the index inside the bracket it finds, cut toward the lower index at 0.01.
 */
#include "qltBase/channels/QltHardwareTemperatureCh.h"

#include <cmath>

namespace {

constexpr double kTableA[kThermistorTableSize] = {
    32650.5, 31032.1, 29499.9, 28052.4, 26684.6, 25391.2, 24168.2, 23011.2, 21916.3, 20879.8, 19898.3,
    18968.6, 18087.6, 17252.6, 16460.9, 15710,   14997.7, 14321.6, 13679.8, 13070.4, 12491.6, 11941.6,
    11418.9, 10922,   10449.5, 10000,   9572.32, 9165.29, 8777.79, 8408.68, 8057.31, 7722.43, 7403.29,
    7098.42, 6808.36, 6531.31, 6265.75, 6016.47, 5776.05, 5546.53, 5327.34, 5117.97, 4917.94, 4726.77,
    4543.91, 4369.33, 4200.84, 4040.81, 3889.51, 3743.17, 3603.1};
constexpr double kTableB[kThermistorTableSize] = {
    16325.3, 15516,   14750,   14026.2, 13342.3, 12695.6, 12084.1, 11505.6, 10958.1, 10439.9, 9949.14,
    9484.28, 9043.8,  8626.3,  8230.45, 7855.01, 7498.83, 7160.8,  6839.92, 6535.22, 6245.8,  5970.82,
    5709.47, 5461.01, 5224.74, 5000,    4786.16, 4582.64, 4388.89, 4204.34, 4028.66, 3861.22, 3701.65,
    3549.2,  3404.18, 3265.65, 3134.12, 3008.23, 2888.03, 2773.26, 2663.67, 2558.99, 2458.97, 2363.39,
    2271.95, 2184.66, 2100.92, 2020.4,  1944.76, 1871.59, 1801.55};
constexpr double kTableC[kThermistorTableSize] = {
    9795.16, 9309.62, 8849.98, 8415.73, 8005.39, 7617.37, 7250.46, 6903.35, 6574.88, 6263.93, 5969.48,
    5690.57, 5426.28, 5175.78, 4938.27, 4713.01, 4499.3,  4296.48, 4103.95, 3921.13, 3747.48, 3582.49,
    3425.68, 3276.61, 3134.84, 3000,    2871.7,  2749.59, 2633.34, 2522.1,  2417.19, 2316.73, 2220.99,
    2129.52, 2042.5,  1959.39, 1880.47, 1804.94, 1732.82, 1663.96, 1598.2,  1535.39, 1475.38, 1418.03,
    1363.17, 1310.8,  1260.25, 1212.24, 1166.85, 1122.95, 1080.93};
constexpr double kTableD[kThermistorTableSize] = {
    7352.9,  6988.42, 6643.38, 6317.41, 6009.39, 5718.1,  5442.68, 5182.12, 4935.54, 4702.12, 4481.09,
    4271.72, 4073.33, 3885.28, 3706.99, 3537.9,  3377.47, 3225.23, 3080.7,  2943.46, 2813.11, 2689.26,
    2571.54, 2459.64, 2353.22, 2252,    2155.69, 2064.02, 1976.76, 1893.67, 1814.51, 1739.09, 1667.22,
    1598.51, 1533.2,  1470.89, 1411.58, 1354.91, 1300.77, 1249.08, 1199.72, 1152.57, 1107.52, 1064.47,
    1023.3,  983.97,  946.02,  909.99,  875.92,  842.96,  811.42};
constexpr double kTableE[kThermistorTableSize] = {
    -35275.1493, -35380.4529, -35488.6370, -35599.4065, -35712.6972, -35828.4933, -35946.6870,
    -36067.2244, -36190.0244, -36315.0051, -36442.0709, -36571.1213, -36702.0656, -36834.7767,
    -36969.1484, -37105.0657, -37242.3816, -37381.0117, -37520.7973, -37661.5993, -37803.2796,
    -37945.7269, -38088.7795, -38232.2979, -38376.1393, -38520.1883, -38664.2869, -38808.2967,
    -38952.0886, -39095.5706, -39238.4821, -39380.8270, -39522.4345, -39663.4925, -39803.2784,
    -39942.1909, -40080.5907, -40215.4545, -40350.3228, -40483.7141, -40615.5581, -40745.7727,
    -40874.2798, -41001.0244, -41126.0246, -41248.9586, -41371.0829, -41490.3770, -41606.2464,
    -41721.2842, -41834.2334};

}  // namespace

// Subtypes 2 to 5 pick tables B to E; every other value, 0 and negatives included, gets table A.
// The pointers refer to namespace-scope arrays, so they stay valid for the whole program.
const double* ThermistorTable(int subtype) {
  switch (subtype) {
    case 2: return kTableB;
    case 3: return kTableC;
    case 4: return kTableD;
    case 5: return kTableE;
    default: return kTableA;
  }
}

// Only the pointer is kept, so the table must outlive the converter; pointers from ThermistorTable
// always do.
CQltHardwareTemperatureCh::CQltHardwareTemperatureCh(float gain, float offset, const double* table)
    : CQltHardwareChUnitsConverter(gain, offset), m_table(table) {}

CQltHardwareTemperatureCh::~CQltHardwareTemperatureCh() = default;

float CQltHardwareTemperatureCh::Convert(const float* raw) {
  constexpr int kLast = kThermistorTableSize - 1;
  const double* q = m_table;
  const double a = Calibrated(*raw);
  int i = m_position;
  int k;  // lower index of the bracket (k, k + 1), always within 0..kLast - 1
  // A reading above the entry at the saved position lies toward lower indexes, so the walk goes
  // down until an entry is at least the reading, and the bracket starts at that index.
  if (a > q[i]) {
    while (i > 0 && a > q[i]) --i;
    k = i;  // at entry 0 the first bracket is extended upwards
  } else if (a < q[i]) {
    while (i < kLast && a < q[i]) ++i;
    // Walking up stops at the first entry not above the reading, so the bracket ends there.
    // Starting at kLast, no step is taken and the last pair is used.
    k = i - 1;  // at the last entry the last bracket is extended downwards
  } else {
    // Equal, or NaN: no walk; the bracket below the position.
    k = i > 0 ? i - 1 : 0;
  }
  m_position = i;
  m_lastValue = a;
  // c is the reading's offset from q[k] in hundredths of the bracket, between -100 and 0 inside
  // it. Example: q[k] 1000, q[k+1] 900 and reading 950 give c = -50, so the result is k + 0.50.
  // Past either end, c falls outside that range, giving a result below 0 or above kLast.
  const double c = (a - q[k]) * 100.0 / (q[k] - q[k + 1]);
  // trunc cuts toward k: a reading of 950.5 in that bracket gives c = -49.5, cut to -49, so the
  // result is k + 0.49.
  m_lastResult = k - std::trunc(c) / 100.0;
  return static_cast<float>(m_lastResult);
}
