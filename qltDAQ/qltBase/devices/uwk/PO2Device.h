#pragma once
#include "qltBase/devices/uwk/UWKDevice.h"

// Driver of the PO2-610 pulse oximeter (model code 6): a pulse waveform and an oxygen
// saturation channel, nothing else, in the request dialect of the four-input recorders.
class CPO2Device : public CUWKDevice {
 public:
  using CUWKDevice::CUWKDevice;

  static constexpr int kModel = 6;

  int ChangeOutputSetting(const OutputChangeRequest&) override { return 0; }
  int SetDigitalOutputs(uint32_t) override { return 0; }  // the unit has no digital output
  int Stop() override;
  int StartAcquisition(bool fire) override;
  int InitializeDevice() override;

 protected:
  const char* ClassName() const override { return "CPO2Device"; }
  bool SendStopRequest() override { return SendPauseRequest(); }

 private:
  void BuildChannelTable(int model);
};
