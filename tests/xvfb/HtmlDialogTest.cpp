// The HTML instruction dialog on a virtual display, driven by a scripted operator: the host is a
// wx GUI application, so the operator UI is the wx backend and ShowHtmlMessage shows the real
// dialog. Next returns true, Cancel and the close box false; a screenshot of the dialog is
// saved in the working folder (the test's output folder).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include <wx/app.h>
#include <wx/dcmemory.h>
#include <wx/dcscreen.h>
#include <wx/file.h>
#include <wx/filename.h>
#include <wx/image.h>
#include <wx/timer.h>

#include "platform/Lifetime.h"
#include "platform/ui/HtmlMsgDialog.h"
#include "platform/ui/HtmlWindow.h"
#include "platform/ui/OperatorUi.h"
#include "platform/ui/WxUi.h"
#include "qltBase/core/HtmlMessage.h"

namespace {

class TestApp : public wxApp {
 public:
  bool OnInit() override { return true; }
};

// The dialog the modal loop shows now, or null.
CHtmlMsgDialog* ShownDialog() {
  for (wxWindow* w : wxTopLevelWindows)
    if (auto* d = wxDynamicCast(w, CHtmlMsgDialog); d != nullptr && d->IsShownOnScreen()) return d;
  return nullptr;
}

// Waits in the modal loop for the dialog, then runs `act` on it once.
class Operator : public wxEvtHandler {
 public:
  explicit Operator(std::function<void(CHtmlMsgDialog&)> act) : m_act(std::move(act)), m_timer(this) {
    Bind(wxEVT_TIMER, &Operator::OnTimer, this);
    m_timer.Start(100, wxTIMER_ONE_SHOT);
  }
  bool Acted() const { return m_acted; }

 private:
  void OnTimer(wxTimerEvent&) {
    CHtmlMsgDialog* dialog = ShownDialog();
    if (dialog == nullptr || ++m_ticks < 3) {  // a few rounds so that the dialog is painted
      if (m_ticks < 100) m_timer.Start(100, wxTIMER_ONE_SHOT);
      return;
    }
    m_acted = true;
    m_act(*dialog);
  }
  std::function<void(CHtmlMsgDialog&)> m_act;
  wxTimer m_timer;
  int m_ticks = 0;
  bool m_acted = false;
};

void Click(wxButton* button) {
  wxCommandEvent click(wxEVT_BUTTON, button->GetId());
  click.SetEventObject(button);
  button->GetEventHandler()->ProcessEvent(click);
}

bool SaveScreenshot(wxWindow& window, const std::string& file) {
  window.Update();
  const wxRect r = window.GetScreenRect();
  wxBitmap shot(r.width, r.height, 24);
  wxMemoryDC mem(shot);
  wxScreenDC screen;
  const bool ok = mem.Blit(0, 0, r.width, r.height, &screen, r.x, r.y);
  mem.SelectObject(wxNullBitmap);
  return ok && shot.SaveFile(file, wxBITMAP_TYPE_PNG);
}

const std::string kPage =
    "<html><body><h2>Firmware update</h2><p>Unplug the unit, then press <b>Next</b>.</p>"
    "<p><a href=\"https://example.org/help\">Help</a></p></body></html>";

TEST(HtmlDialog, NextOnTheRealDialogReturnsTrue) {
  ASSERT_TRUE(qlt::ui::WxGuiAvailable());
  bool shot = false;
  Operator next([&](CHtmlMsgDialog& d) {
    EXPECT_EQ(d.GetId(), 10504);
    EXPECT_EQ(d.GetName(), "dialog");
    EXPECT_EQ(d.GetTitle(), "Step 1");
    EXPECT_EQ(d.GetSize(), wxSize(820, 850));
    EXPECT_EQ(d.GetParent(), nullptr);
    EXPECT_EQ(d.m_htmlWindow->GetId(), 10505);
    EXPECT_EQ(d.m_htmlWindow->GetName(), "htmlWindow");
    EXPECT_NE(d.m_htmlWindow->ToText().Find("Unplug the unit, then press Next."), wxNOT_FOUND);
    EXPECT_EQ(d.m_page, wxString::FromUTF8(kPage));
    EXPECT_FALSE(d.m_gauge->IsShown());
    EXPECT_EQ(d.m_gauge->GetValue(), 1);
    EXPECT_EQ(d.m_nextButton->GetId(), wxID_OK);
    EXPECT_EQ(d.m_nextButton->GetLabelText(), "Next");
    EXPECT_EQ(d.m_cancelButton->GetId(), wxID_CANCEL);
    EXPECT_EQ(d.m_cancelButton->GetLabelText(), "Cancel");
    shot = SaveScreenshot(d, "html_dialog.png");
    Click(d.m_nextButton);
  });
  EXPECT_TRUE(ShowHtmlMessage(kPage, "Step 1"));
  EXPECT_TRUE(next.Acted());
  EXPECT_TRUE(shot);
  EXPECT_TRUE(wxFileExists("html_dialog.png"));
}

TEST(HtmlDialog, CancelAndTheCloseBoxReturnFalse) {
  Operator cancel([](CHtmlMsgDialog& d) { Click(d.m_cancelButton); });
  EXPECT_FALSE(ShowHtmlMessage(kPage, "Step 2"));
  EXPECT_TRUE(cancel.Acted());
  Operator close([](CHtmlMsgDialog& d) { d.Close(); });
  EXPECT_FALSE(ShowHtmlMessage(kPage, "Step 3"));
  EXPECT_TRUE(close.Acted());
}

// A link inside the page (not a web link) loads into the view.
TEST(HtmlDialog, RelativeLinkLoadsIntoTheView) {
  wxString loaded;
  Operator follow([&](CHtmlMsgDialog& d) {
    wxFile("next.html", wxFile::write).Write("<html><body><p>Second page</p></body></html>");
    d.m_htmlWindow->OnLinkClicked(wxHtmlLinkInfo("next.html"));
    loaded = d.m_htmlWindow->ToText();
    Click(d.m_nextButton);
  });
  EXPECT_TRUE(ShowHtmlMessage(kPage, "Step 4"));
  EXPECT_NE(loaded.Find("Second page"), wxNOT_FOUND);
}

// The class can be created by name: an empty dialog without a window or controls.
TEST(HtmlDialog, CreatableByClassName) {
  wxObject* made = wxCreateDynamicObject("CHtmlMsgDialog");
  auto* dialog = wxDynamicCast(made, CHtmlMsgDialog);
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(dialog->IsKindOf(wxCLASSINFO(wxDialog)));
  EXPECT_EQ(dialog->m_htmlWindow, nullptr);
  EXPECT_EQ(dialog->m_gauge, nullptr);
  EXPECT_EQ(dialog->m_nextButton, nullptr);
  EXPECT_EQ(dialog->m_cancelButton, nullptr);
  EXPECT_TRUE(dialog->m_page.empty());
  delete made;
}

// While the dialog is up, its event loop runs the host's own handlers: there, inside the call
// that showed it, a call of the host's may run; before and after the dialog it may not.
TEST(HtmlDialog, HostHandlersTheDialogRunsMayCallAgain) {
  int& callsHere = qlt::platform::CallsOnThisThread();
  ++callsHere;  // as inside the call that shows the dialog
  bool fromHandler = false;
  Operator next([&](CHtmlMsgDialog& d) {
    fromHandler = qlt::platform::HostMayCallBack();
    Click(d.m_nextButton);
  });
  const bool before = qlt::platform::HostMayCallBack();
  const bool shown = ShowHtmlMessage(kPage, "Step 5");
  const bool after = qlt::platform::HostMayCallBack();
  --callsHere;
  EXPECT_TRUE(shown);
  EXPECT_TRUE(next.Acted());
  EXPECT_TRUE(fromHandler);
  EXPECT_FALSE(before);
  EXPECT_FALSE(after);
}

// A GUI host that asked for no operator dialogs gets the headless answer at once.
TEST(HtmlDialog, HostThatAskedForNoneGetsCancelAtOnce) {
  setenv("QLTDAQ_UI", "headless", 1);
  Operator never([](CHtmlMsgDialog& d) { Click(d.m_nextButton); });
  EXPECT_FALSE(ShowHtmlMessage(kPage, "Step 5"));
  unsetenv("QLTDAQ_UI");
  EXPECT_FALSE(never.Acted());
}

// A call made on a thread other than the main thread shows no dialog: it takes the headless
// answer at once, as a GUI host's acquisition worker would meet it.
TEST(HtmlDialog, CallOnAnotherThreadGetsTheHeadlessAnswerAtOnce) {
  Operator never([](CHtmlMsgDialog& d) { Click(d.m_nextButton); });
  bool shown = true;
  qlt::ui::Answer answer = qlt::ui::Answer::kYes;
  std::thread worker([&] {
    shown = ShowHtmlMessage(kPage, "Step 5");
    answer = qlt::ui::Ui().MessageBox("Update the firmware?", "Update Firmware", qlt::ui::kYesNoCancel,
                                      qlt::ui::Icon::kQuestion);
  });
  worker.join();
  EXPECT_FALSE(shown);
  EXPECT_EQ(answer, qlt::ui::Answer::kNo);  // No where offered, as headless
  EXPECT_FALSE(never.Acted());
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  wxApp::SetInstance(new TestApp);
  if (!wxEntryStart(argc, argv) || !wxTheApp->CallOnInit()) {
    fprintf(stderr, "cannot start the wx application (no display?)\n");
    return 1;
  }
  wxImage::AddHandler(new wxPNGHandler);
  const int result = RUN_ALL_TESTS();
  wxTheApp->OnExit();
  wxEntryCleanup();
  return result;
}
