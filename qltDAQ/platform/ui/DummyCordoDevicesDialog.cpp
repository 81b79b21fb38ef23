#include "platform/ui/DummyCordoDevicesDialog.h"

wxIMPLEMENT_DYNAMIC_CLASS(CDummyCordoDevicesDialog, wxDialog);

wxBEGIN_EVENT_TABLE(CDummyCordoDevicesDialog, wxDialog)
wxEND_EVENT_TABLE()
