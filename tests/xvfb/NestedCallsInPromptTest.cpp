// A host's handler that the real toolkit runs while a message box of the library is up: the
// search's settings warning box on an emulated QLT918, its event loop dispatching a
// host timer. The close, search, load, start and stop the handler calls there return at once
// (true, or 7, each with a trace line) and the search that showed the box ends as it would;
// afterwards the library records, searches and closes.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/timer.h>

#include "config/SettingsTestSupport.h"
#include "emulator/EmulatedBus.h"
#include "emulator/EmulatedUnit.h"
#include "emulator/Registry.h"
#include "platform/Clock.h"
#include "platform/usb/UsbBackend.h"
#include "qltDAQ.h"
#include "support/FileText.h"

namespace {

// The toolkit's message box is the platform's own dialog: its answer is given through the
// platform toolkit's response call, found in the process as the toolkit loaded it.
constexpr int kResponseOk = -5;

// Watches the modal dialogs the toolkit shows; once a message box is up, a host timer that its
// event loop dispatches runs `whileUp`, then answers the box with OK.
class MessageBoxHandler : public wxEvtHandler, public wxModalDialogHook {
 public:
  explicit MessageBoxHandler(std::function<void()> whileUp) : m_whileUp(std::move(whileUp)), m_timer(this) {
    Bind(wxEVT_TIMER, &MessageBoxHandler::OnTimer, this);
    Register();
  }
  ~MessageBoxHandler() override { Unregister(); }
  MessageBoxHandler(const MessageBoxHandler&) = delete;
  MessageBoxHandler& operator=(const MessageBoxHandler&) = delete;
  int Acted() const { return m_acted; }

 protected:
  int Enter(wxDialog* dialog) override {
    if (dynamic_cast<wxMessageDialog*>(dialog) != nullptr) {
      m_box = dialog;
      m_ticks = 0;
      m_timer.Start(50, wxTIMER_ONE_SHOT);
    }
    return wxID_NONE;  // the box is shown
  }
  void Exit(wxDialog* dialog) override {
    if (dialog == m_box) m_box = nullptr;
  }

 private:
  void OnTimer(wxTimerEvent&) {
    if (m_box == nullptr) return;
    // The only event loop that runs inside the search is the box's own, which the platform
    // dialog's window exists before.
    if (m_box->GetHandle() == nullptr) {
      if (++m_ticks < 200) m_timer.Start(50, wxTIMER_ONE_SHOT);
      return;
    }
    ++m_acted;
    m_whileUp();
    using Respond = void (*)(void*, int);
    auto respond = reinterpret_cast<Respond>(dlsym(RTLD_DEFAULT, "gtk_dialog_response"));
    ASSERT_NE(respond, nullptr);
    respond(m_box->GetHandle(), kResponseOk);
  }

  std::function<void()> m_whileUp;
  wxTimer m_timer;
  wxDialog* m_box = nullptr;
  int m_ticks = 0;
  int m_acted = 0;
};

// Settings recording 32 analog inputs, more than the unit has: the search shows its box.
std::string InputsBeyondTheUnit() {
  std::string m = "SPEED 1000\nANALOG_CH_USED " + std::string(32, '1') +
                  "\nDAC_CHANNELS_USED 0\nDIN_CHANNELS_USED 0\nNUM_CHANNELS 32\nEND_HEADER\n"
                  "AIN_CH_CALIBRATION_BEGIN\t32\n";
  for (int i = 1; i <= 32; ++i)
    m += "GENERAL:A" + std::to_string(i) + ":In" + std::to_string(i) + ":mV:mV:1:0:25:-25:1\nEND_CHANNEL_SETTING\n";
  return m + "CH_CALIBRATION_END\nEND_ACQUISITION_SETTINGS\n";
}

int SearchNamed(std::string* found = nullptr) {
  int model = 0;
  char name[32] = {}, instance[32] = {};
  const int r = FindHardware(&model, name, sizeof name, instance, sizeof instance);
  if (found != nullptr) *found = name;
  return r;
}

TEST(NestedCallsInPrompt, CloseSearchLoadStartStopFromTheSearchMessageBox) {
  qlt::platform::ScopedVirtualClock clock;
  auto bus = std::make_shared<qlt::emu::EmulatedBus>();
  qlt::usb::SetBackend(bus);
  std::shared_ptr<qlt::emu::EmulatedUnit> unit = qlt::emu::MakeUnit("QLT918");
  ASSERT_NE(unit, nullptr);
  unit->SetPacing(qlt::emu::StreamPacing::kOnDemand);
  bus->Add(unit);
  settings_test::TempDir dir;
  const std::string log = dir.Write("trace.txt", "");
  const std::string archive = dir.Write("settings.zip", settings_test::MakeZip({{"unit acq_setting.txt", InputsBeyondTheUnit()}}));
  ASSERT_TRUE(OpenQueltDevice(log.c_str()));
  ASSERT_EQ(LoadConfiguration(archive.c_str()), 0);

  bool closed = false;
  std::vector<int> refused;
  int numChannels = -1, analog = -1;
  MessageBoxHandler handler([&] {
    closed = CloseQueltDevice();
    refused = {SearchNamed(), LoadConfiguration(archive.c_str()), StartAcq(10), StopAcq()};
    int dacs = 0, digIn = 0, digOut = 0;
    numChannels = GetNumChannels(&analog, &dacs, &digIn, &digOut);
  });
  std::string found;
  EXPECT_EQ(SearchNamed(&found), 0);
  EXPECT_EQ(found, "QLT918");
  EXPECT_EQ(handler.Acted(), 1);
  EXPECT_TRUE(closed);
  EXPECT_EQ(refused, (std::vector<int>{7, 7, 7, 7}));
  EXPECT_EQ(numChannels, 0);  // a read there runs in full
  const std::string trace = qlt::test::ReadTextFile(log);
  for (const char* call : {"CloseQueltDevice", "FindHardware", "LoadConfiguration", "StartAcq", "StopAcq"})
    EXPECT_NE(trace.find(std::string(call) + ": called from host code while a prompt of a call under way is up"),
              std::string::npos)
        << call;

  // The units the search found record, and the library searches and closes again.
  float speed = 0;
  int channels = 0;
  ASSERT_EQ(StartAcq(10), 0);
  ASSERT_EQ(GetCurrentSamplingInfo(&speed, &channels), 0);
  ASSERT_GT(channels, 0);
  unit->PushScans(10);
  std::vector<float> values(size_t(10 * channels));
  int scans = 10, marker = 0;
  EXPECT_EQ(ReadDataFromDevice(&scans, &marker, nullptr, 0, values.data(), int(values.size())), 0);
  EXPECT_EQ(scans, 10);
  EXPECT_EQ(StopAcq(), 0);
  EXPECT_EQ(SearchNamed(), 0);
  EXPECT_TRUE(CloseQueltDevice());
  qlt::usb::SetBackend(nullptr);
}

}  // namespace
