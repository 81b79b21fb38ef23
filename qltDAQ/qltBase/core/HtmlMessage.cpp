/*
 * Passes the page to the operator UI's HTML dialog, title first.
 */
#include "qltBase/core/HtmlMessage.h"

#include "platform/ui/OperatorUi.h"

bool ShowHtmlMessage(const std::string& page, const std::string& title) {
  return qlt::ui::Ui().ShowHtmlPage(title, page);
}
