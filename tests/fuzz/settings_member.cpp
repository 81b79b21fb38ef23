// Fuzzes the settings member reader: any bytes must end in 0 (or 16 when memory runs out)
// without a hang or a sanitizer report. The first byte chooses whether the Control key is
// held and the conversion of older settings is accepted, so that path is fuzzed as well.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/ui/ScriptedUi.h"
#include "qltBase/config/MemoryByteStream.h"
#include "qltBase/config/SettingsReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto ui = [] {
    auto scripted = std::make_shared<qlt::ui::ScriptedUi>();
    qlt::ui::SetUi(scripted);
    return scripted;
  }();
  const bool convert = size > 0 && (data[0] & 1) != 0;
  ui->ClearPrompts();
  ui->SetKeyDown(qlt::ui::Key::kControl, convert);
  if (convert) ui->QueueAnswer(qlt::ui::Answer::kYes);
  if (size > 0) {
    ++data;
    --size;
  }
  MemoryByteStream stream(data, size);
  CAcquisitionSettings settings;
  double displayTime;
  int32_t first, second;
  LoadAcquisitionSettings(settings, stream, displayTime, first, second);
  return 0;
}
