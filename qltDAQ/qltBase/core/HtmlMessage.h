#pragma once
#include <string>

// Shows an instruction page to the operator in the HTML instruction dialog (Cancel / Next)
// and waits for the answer: true when Next was pressed, false for Cancel or the close box.
// Through the operator UI: a host without a wx GUI application gets false at once, and the
// page's text goes to the trace log. Text from a unit or a file joins `page` only through
// qlt::HtmlEscape (util/Html.h).
bool ShowHtmlMessage(const std::string& page, const std::string& title);
