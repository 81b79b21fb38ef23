/*
 * Sends web links out of the view: an http or https target opens the default browser, and any
 * other target falls through to wxHtmlWindow's own link handling.
 */
#include "platform/ui/HtmlWindow.h"

#include <wx/utils.h>

HtmlWindow::HtmlWindow(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size, long style,
                       const wxString& name)
    : wxHtmlWindow(parent, id, pos, size, style, name) {}

bool HtmlWindow::OpensInBrowser(const wxString& href) {
  const wxString lower = href.Lower();
  return lower.StartsWith("http://") || lower.StartsWith("https://");
}

void HtmlWindow::OnLinkClicked(const wxHtmlLinkInfo& link) {
  const wxString href = link.GetHref();
  if (OpensInBrowser(href)) {
    wxBusyCursor busy;
    wxLaunchDefaultBrowser(href);
    return;
  }
  wxHtmlWindow::OnLinkClicked(link);
}
