#include "platform/ui/OperatorUi.h"

#include <mutex>

#include "platform/ui/HeadlessUi.h"

namespace qlt::ui {

namespace {
struct Installed {
  std::mutex mutex;
  std::shared_ptr<OperatorUi> ui;
};
Installed& State() {
  static Installed s;
  return s;
}
}  // namespace

std::shared_ptr<OperatorUi> UiShared() {
  Installed& s = State();
  std::lock_guard lock(s.mutex);
  if (!s.ui) s.ui = std::make_shared<HeadlessUi>();
  return s.ui;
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
