#pragma once
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/gauge.h>
#include <wx/html/htmlwin.h>
#include <wx/string.h>

class HtmlWindow;

// The HTML instruction dialog: a page view over a row with a hidden gauge, Cancel and Next.
// Next carries wxID_OK and Cancel wxID_CANCEL, so the dialog's standard handling of those
// identifiers ends the modal loop. Registered with the class information so that it can be
// created by name; a default-constructed dialog has no window yet.
class CHtmlMsgDialog : public wxDialog {
 public:
  static constexpr wxWindowID kDialogId = 10504;
  static constexpr wxWindowID kHtmlWindowId = 10505;
  static constexpr wxWindowID kGaugeId = 10666;
  static constexpr wxWindowID kUnusedButtonId = 10667;  // no control has it
  // Caption, system menu, close box, maximize box, resize border, tab traversal.
  static constexpr long kStyle = wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxMAXIMIZE_BOX | wxRESIZE_BORDER |
                                 wxTAB_TRAVERSAL;
  // Automatic scrollbars, sunken border, both scroll directions.
  static constexpr long kHtmlStyle = wxHW_SCROLLBAR_AUTO | wxBORDER_SUNKEN | wxHSCROLL | wxVSCROLL;

  CHtmlMsgDialog() = default;
  bool Create(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos, const wxSize& size,
              long style, const wxString& name);
  // Builds the layout: the page view, then the gauge, a spacer, Cancel and Next.
  void CreateControls();

  HtmlWindow* m_htmlWindow = nullptr;
  wxGauge* m_gauge = nullptr;
  wxButton* m_nextButton = nullptr;
  wxString m_page;
  wxButton* m_cancelButton = nullptr;

 private:
  void OnUnusedButton(wxCommandEvent& event);

  wxDECLARE_DYNAMIC_CLASS(CHtmlMsgDialog);
  wxDECLARE_EVENT_TABLE();
};

// Builds the dialog, shows `page` modally with no parent window and returns true when the
// operator pressed Next (false for Cancel or the close box). Runs on the UI library's main
// thread of a GUI application.
bool RunHtmlMsgDialog(const wxString& page, const wxString& title);
