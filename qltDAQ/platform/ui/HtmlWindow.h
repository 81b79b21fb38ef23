#pragma once
#include <wx/html/htmlwin.h>

// The page view of the HTML instruction dialog: a wxHtmlWindow whose web links (http and
// https) open in the user's browser; every other link is loaded into the view as usual.
class HtmlWindow : public wxHtmlWindow {
 public:
  HtmlWindow(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size, long style,
             const wxString& name);

  void OnLinkClicked(const wxHtmlLinkInfo& link) override;

  // True for a link target that goes to the browser: one that begins with "http://" or
  // "https://" (the scheme in any case).
  static bool OpensInBrowser(const wxString& href);
};
