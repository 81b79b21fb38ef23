#pragma once
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/dialog.h>
#include <wx/listbox.h>

// The dialog class of the host application's stand-in sensor-module list. The library never
// creates one: the class is registered with the class information so that it can be created
// by name, and a default-constructed dialog has no window, no controls (its four control
// pointers stay null) and no event-table entries.
class CDummyCordoDevicesDialog : public wxDialog {
 public:
  CDummyCordoDevicesDialog() = default;

  wxListBox* m_moduleList = nullptr;
  wxChoice* m_portChoice = nullptr;
  wxButton* m_okButton = nullptr;
  wxButton* m_cancelButton = nullptr;

 private:
  wxDECLARE_DYNAMIC_CLASS(CDummyCordoDevicesDialog);
  wxDECLARE_EVENT_TABLE();
};
