// The service report of the high-speed recorder's last status read, as HTML.
#include "qltBase/devices/vx2/VX2Device.h"
#include "util/Text.h"

std::string CqltVX2Device::FormatStatusReport() const {
  const RecorderStatusBlock& s = m_status;
  // Forwards a status-word index and a bit number to s.Bit, so the tables below can hold plain
  // numbers.
  const auto bit = [&s](int word, int n) { return s.Bit(word, n); };
  std::string r;
  r += qlt::FormatC("Firmware:\tUSB: %d , m451: %d ,  HVS: %d , SkevH: %d, SkevPeri: %d<br>", s.UsbFirmware(),
                    s.PeripheralFirmware(), s.HvsFirmware(), s.HostFirmware(), s.WirelessFirmware());
  r += qlt::FormatC("Encoder Value %d,\tSwitch %d\tChanged: %d<br>", s.EncoderValue(), bit(0, 6), bit(0, 7));
  r += qlt::FormatC("Comm Status: USB_HighSpeed:%d \t m451_UART: %d\t HVS_UART: %d<br>", bit(0, 3), bit(0, 4),
                    bit(0, 5));
  // A line whose bit shows a fault or a missing sensor (the PPG and differential-pressure
  // sensor lines appear when their bit is clear).
  struct Line {
    int word, n;
    bool whenSet;
    const char* format;
  };
  // Appends an entry only when its bit's state equals whenSet. The number printed is the bit
  // itself, so a whenSet=true line always reads 1 and a whenSet=false line always reads 0. For
  // example, with word 0 bit 0 clear, "PPG_OK 0<br>" is appended.
  const auto lines = [&](std::initializer_list<Line> list) {
    for (const Line& l : list)
      if ((bit(l.word, l.n) != 0) == l.whenSet) r += qlt::FormatC(l.format, bit(l.word, l.n));
  };
  lines({{0, 0, false, "PPG_OK %d<br>"},
         {0, 1, true, "Impedance_Error %d<br>"},
         {0, 2, true, "Display_Error %d<br>"},
         {0, 8, true, "Read Calibration Data Error %d<br>"}});
  r += qlt::FormatC("ble_accelerometer % d<br>", s.AccelerometerByte());
  // Any flag value other than 0 or 1 adds no front-end line.
  if (m_wirelessAfeFlag == 1) r += "ble_afe ADS1192<br>";
  if (m_wirelessAfeFlag == 0) r += "ble_afe ADS1292R<br>";
  // This line always appears, naming one of the two sensors according to Sp620Sensor().
  r += s.Sp620Sensor() ? "DiffPressure Sensor: SP 620<br>" : "DiffPressure Sensor: CP <br>";
  lines({{2, 16, true, "AbsPressure_Error %d<br>"},
         {2, 17, true, "BLE_Charge_Error %d<br>"},
         {2, 18, true, "P5VLDO_Error %d<br>"},
         {2, 19, true, "LP2951_Error %d<br>"},
         {2, 20, true, "BLE_Comm_Error %d<br>"},
         {2, 21, true, "BaroPressure_Error %d<br>"},
         {2, 22, false, "DiffPressure_Error %d<br>"},
         {2, 23, true, "ADC_Error %d<br>"}});
  // Unlike the fault lines around it, the presence bit is printed whether it is 0 or 1.
  r += qlt::FormatC("BLE_Peripheral_present%d <br>", bit(2, 24));
  lines({{2, 25, true, "m_VCC_VEE_ERR %d <br>"}, {2, 26, true, "m_HVS_ERR %d <br>"}});
  // The word 3 bits are states, not faults, so they are always printed.
  r += qlt::FormatC("HVS_Powersupply %d<br>", bit(3, 8));
  r += qlt::FormatC("HVS_Range %d <br>", bit(3, 9));
  r += qlt::FormatC("LM2665_Enable %d <br>", bit(3, 10));
  r += qlt::FormatC("LTC8635_Enable %d <br>", bit(3, 11));
  r += qlt::FormatC("Baro Temp %d deg C<br>", s.BarometerTemperature());
  return r;
}
