#include "platform/ui/OperatorUi.h"

#include <mutex>

#include "platform/ui/HeadlessUi.h"
#include "platform/ui/WxUi.h"

namespace qlt::ui {

namespace {
struct Installed {
  std::mutex mutex;
  std::shared_ptr<OperatorUi> ui;  // installed by a test or host; null = the default
};
// The selection and the default backends are never destroyed: a call may still prompt while
// the process exits.
Installed& State() {
  static Installed& s = *new Installed;
  return s;
}
}  // namespace

// The default, chosen at every use: the wx backend while the host runs a wx GUI application
// (and did not ask for none), else headless.
std::shared_ptr<OperatorUi> DefaultUi() {
  static const std::shared_ptr<OperatorUi>& headless =
      *new std::shared_ptr<OperatorUi>(std::make_shared<HeadlessUi>());
  if (!WxGuiAvailable()) return headless;
  static const std::shared_ptr<OperatorUi>& wx = *new std::shared_ptr<OperatorUi>(std::make_shared<WxUi>());
  return wx;
}

std::shared_ptr<OperatorUi> UiShared() {
  Installed& s = State();
  std::lock_guard lock(s.mutex);
  return s.ui ? s.ui : DefaultUi();
}

OperatorUi& Ui() { return *UiShared(); }

void SetUi(std::shared_ptr<OperatorUi> ui) {
  Installed& s = State();
  std::shared_ptr<OperatorUi> old;
  std::lock_guard lock(s.mutex);
  old = std::move(s.ui);
  s.ui = std::move(ui);
}

}  // namespace qlt::ui
