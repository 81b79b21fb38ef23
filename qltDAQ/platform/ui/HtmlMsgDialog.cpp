/*
 * Builds and runs the HTML instruction dialog. RunHtmlMsgDialog creates the window and calls
 * CreateControls to lay out the page view over a row holding a hidden gauge, a spacer, Cancel and
 * Next. It then loads the page and runs the dialog modally. The class is registered by name under
 * a guard that silences the duplicate-name assertion when another copy of the library registered
 * it first.
 */
#include "platform/ui/HtmlMsgDialog.h"

#include <cstdint>

#include <wx/sizer.h>

#include "platform/ui/HtmlWindow.h"
#include "platform/ui/UiLibrary.h"
#include "util/Text.h"

// These fix the numeric values of the style constants and of the toolkit identifiers the dialog
// relies on, so the build fails if any of them changes.
static_assert(CHtmlMsgDialog::kStyle == 0x20081A40);
static_assert(static_cast<uint32_t>(CHtmlMsgDialog::kHtmlStyle) == 0xC8000004u);
static_assert(wxID_OK == 5100 && wxID_CANCEL == 5101 && wxWS_EX_BLOCK_EVENTS == 2);

// A second copy of the library registers the name again: quietly (see UiLibrary.h).
static qlt::platform::QuietDuplicateRegistration s_registration("CHtmlMsgDialog");
// Sits between the guard's construction and its Finish. Statics in one file are initialised in
// definition order, so the assert handler is switched off only around this registration.
wxIMPLEMENT_DYNAMIC_CLASS(CHtmlMsgDialog, wxDialog);
[[maybe_unused]] static const bool s_registered = s_registration.Finish();

wxBEGIN_EVENT_TABLE(CHtmlMsgDialog, wxDialog)
  EVT_BUTTON(CHtmlMsgDialog::kUnusedButtonId, CHtmlMsgDialog::OnUnusedButton)
wxEND_EVENT_TABLE()

bool CHtmlMsgDialog::Create(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
                            const wxSize& size, long style, const wxString& name) {
  return wxDialog::Create(parent, id, caption, pos, size, style, name);
}

void CHtmlMsgDialog::OnUnusedButton(wxCommandEvent& event) { event.Skip(); }

void CHtmlMsgDialog::CreateControls() {
  auto* column = new wxBoxSizer(wxVERTICAL);
  // The dialog takes ownership of the sizer and uses it for layout and sizing.
  SetSizer(column);

  m_htmlWindow = new HtmlWindow(this, kHtmlWindowId, wxDefaultPosition, wxDefaultSize, kHtmlStyle, "htmlWindow");
  // Proportion 1 gives the page view all spare height; the button row below keeps its natural
  // height.
  column->Add(m_htmlWindow, 1, wxEXPAND | wxALL, 5);

  auto* row = new wxBoxSizer(wxHORIZONTAL);
  column->Add(row, 0, wxEXPAND | wxALL, 5);

  m_gauge = new wxGauge(this, kGaugeId, 100, wxDefaultPosition, wxDefaultSize, wxGA_HORIZONTAL,
                        wxDefaultValidator, "gauge");
  // Range 100 with value 1, hidden from the start; RunHtmlMsgDialog hides it again after layout.
  m_gauge->SetValue(1);
  m_gauge->Show(false);
  row->Add(m_gauge, 1, wxALIGN_CENTER_VERTICAL | wxALL, 5);
  // A hidden gauge takes no room in the sizer, so this stretchable spacer absorbs the row's slack
  // and pushes Cancel and Next to the right.
  row->Add(5, 5, 1, wxALIGN_CENTER_VERTICAL | wxALL, 5);

  m_cancelButton = new wxButton(this, wxID_CANCEL, wxString::FromUTF8(qlt::Tr("&Cancel")), wxDefaultPosition, wxDefaultSize,
                                0, wxDefaultValidator, "button");
  row->Add(m_cancelButton, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
  m_nextButton = new wxButton(this, wxID_OK, wxString::FromUTF8(qlt::Tr("Next")), wxDefaultPosition, wxDefaultSize, 0,
                              wxDefaultValidator, "button");
  row->Add(m_nextButton, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
}

bool RunHtmlMsgDialog(const wxString& page, const wxString& title) {
  CHtmlMsgDialog dialog;
  dialog.SetExtraStyle(wxWS_EX_BLOCK_EVENTS);
  // A failed window creation returns false, which a caller cannot tell apart from Cancel.
  if (!dialog.Create(nullptr, CHtmlMsgDialog::kDialogId, title, wxDefaultPosition, wxSize(500, 400),
                     CHtmlMsgDialog::kStyle, "dialog"))
    return false;
  dialog.CreateControls();
  dialog.Centre(wxBOTH);
  // The dialog is created at 500x400 and centred, then resized to 820x850 and moved to (50, 50),
  // so the final position is the top-left offset and not the centre.
  dialog.SetSize(820, 850);
  dialog.Move(50, 50);
  dialog.m_page = page;
  dialog.m_htmlWindow->SetPage(dialog.m_page);
  dialog.m_gauge->Hide();
  // Only Next carries wxID_OK; Cancel and the close box both end with wxID_CANCEL, so they give
  // false.
  return dialog.ShowModal() == wxID_OK;
}
