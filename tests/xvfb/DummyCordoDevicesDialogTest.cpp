// The stand-in sensor-module dialog class on a virtual display: created by its class name it is
// an empty dialog without controls, and its window can be built, shown and destroyed like any
// dialog's while nothing of its own answers its events.
#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/button.h>

#include "platform/ui/DummyCordoDevicesDialog.h"

namespace {

TEST(DummyCordoDevicesDialog, CreatableByClassNameAsAnEmptyDialog) {
  wxObject* made = wxCreateDynamicObject("CDummyCordoDevicesDialog");
  auto* dialog = wxDynamicCast(made, CDummyCordoDevicesDialog);
  ASSERT_NE(dialog, nullptr);
  const wxClassInfo* info = dialog->GetClassInfo();
  EXPECT_STREQ(info->GetClassName(), L"CDummyCordoDevicesDialog");
  EXPECT_STREQ(info->GetBaseClassName1(), L"wxDialog");
  EXPECT_EQ(dialog->m_moduleList, nullptr);
  EXPECT_EQ(dialog->m_portChoice, nullptr);
  EXPECT_EQ(dialog->m_okButton, nullptr);
  EXPECT_EQ(dialog->m_cancelButton, nullptr);
  EXPECT_EQ(dialog->GetHandle(), nullptr);  // no window yet
  EXPECT_TRUE(dialog->GetChildren().empty());
  delete made;
}

TEST(DummyCordoDevicesDialog, WindowShowsWithoutControlsOrHandlers) {
  auto* dialog = wxDynamicCast(wxCreateDynamicObject("CDummyCordoDevicesDialog"), CDummyCordoDevicesDialog);
  ASSERT_NE(dialog, nullptr);
  ASSERT_TRUE(dialog->Create(nullptr, wxID_ANY, "Sensor modules"));
  EXPECT_EQ(dialog->GetParent(), nullptr);
  dialog->Show();
  for (int i = 0; i < 20 && !dialog->IsShownOnScreen(); ++i) wxTheApp->Yield(true);
  EXPECT_TRUE(dialog->IsShown());
  EXPECT_TRUE(dialog->GetChildren().empty());
  EXPECT_EQ(dialog->m_okButton, nullptr);
  // A button event of an identifier that no standard dialog handling knows goes unhandled.
  wxCommandEvent click(wxEVT_BUTTON, 10667);
  click.SetEventObject(dialog);
  EXPECT_FALSE(dialog->GetEventHandler()->ProcessEvent(click));
  dialog->Destroy();
  wxTheApp->Yield(true);
}

}  // namespace
