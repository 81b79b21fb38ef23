#include "platform/ui/DummyCordoDevicesDialog.h"
#include "platform/ui/UiLibrary.h"

// A second copy of the library registers the name again: quietly (see UiLibrary.h).
static qlt::platform::QuietDuplicateRegistration s_registration("CDummyCordoDevicesDialog");
wxIMPLEMENT_DYNAMIC_CLASS(CDummyCordoDevicesDialog, wxDialog);
[[maybe_unused]] static const bool s_registered = s_registration.Finish();

wxBEGIN_EVENT_TABLE(CDummyCordoDevicesDialog, wxDialog)
wxEND_EVENT_TABLE()
