#pragma once
#include "qltBase/devices/uwk/UWKDevice.h"

// Driver of the PO2-610 pulse oximeter (model code 6): a pulse waveform and an oxygen
// saturation channel, nothing else, in the request dialect of the four-input recorders.
class CPO2Device : public CUWKDevice {
 public:
  using CUWKDevice::CUWKDevice;

  static constexpr int kModel = 6;

  qlt::CheckedStatus ChangeOutputSetting(const OutputChangeRequest&) override { return 0; }
  qlt::CheckedStatus SetDigitalOutputs(uint32_t) override { return 0; }  // the unit has no digital output
  qlt::CheckedStatus Stop() override;
  qlt::CheckedStatus StartAcquisition(bool fire) override;
  qlt::CheckedStatus InitializeDevice() override;

 protected:
  const char* ClassName() const override { return "CPO2Device"; }
  qlt::CheckedBool SendStopRequest() override { return SendPauseRequest(); }

 private:
  void BuildChannelTable(int model);
};
