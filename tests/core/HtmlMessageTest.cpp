// The HTML instruction page through the operator UI without a window: the headless answer
// (Cancel at once, the page's text in the trace log), the scripted answer, and the helpers
// that keep outside text out of a page's markup and decide which links leave for the browser.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/Trace.h"
#include "platform/ui/HtmlWindow.h"
#include "platform/ui/OperatorUi.h"
#include "platform/ui/ScriptedUi.h"
#include "platform/ui/WxUi.h"
#include "qltBase/core/HtmlMessage.h"
#include "support/FileText.h"
#include "util/Html.h"

namespace {

TEST(HtmlMessage, HeadlessAnswersCancelAndTracesThePageText) {
  // Without a GUI, ShowHtmlMessage takes the headless path; this assertion stops the test before
  // anything is shown if a GUI is available.
  ASSERT_FALSE(qlt::ui::WxGuiAvailable());
  const std::string trace = qlt::test::ProcessTempPath("html_message_trace.txt");
  qlt::platform::SetTraceLogPath(trace);
  // Truncating leaves only this test's lines in the file, so the exact comparison below can hold.
  qlt::platform::TraceTruncate();
  // The serial carries markup characters; escaping it makes the trace show them literally rather
  // than as a tag.
  const std::string serial = "<b>QX&1</b>";
  EXPECT_FALSE(ShowHtmlMessage("<html><body><h1>Update</h1><p>Unplug unit " + qlt::HtmlEscape(serial) +
                                   ",<br>then press <i>Next</i>.</p><ul><li>one&nbsp;&#8364;</li></ul></body></html>",
                               "Firmware update"));
  qlt::platform::SetTraceLogPath("");
  // Tags are stripped, block ends and br become newlines, &nbsp; becomes a space and &#8364; the
  // UTF-8 euro sign.
  EXPECT_EQ(qlt::test::ReadTextFile(trace),
            "UI HTML page \"Firmware update\" -> Cancel:\nUpdate\nUnplug unit <b>QX&1</b>,\nthen press Next.\n"
            "one \xE2\x82\xAC\n");
}

TEST(HtmlMessage, ScriptedOperatorAnswers) {
  auto ui = std::make_shared<qlt::ui::ScriptedUi>();
  qlt::ui::SetUi(ui);
  // Only one answer is queued, so the second page, with none left, returns false.
  ui->QueueHtmlPage(true);
  EXPECT_TRUE(ShowHtmlMessage("<p>1</p>", "Step 1"));
  EXPECT_FALSE(ShowHtmlMessage("<p>2</p>", "Step 2"));
  qlt::ui::SetUi(nullptr);
  const auto pages = ui->Prompts(qlt::ui::ScriptedUi::Kind::kHtmlPage);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].caption, "Step 1");
  EXPECT_EQ(pages[1].text, "<p>2</p>");
}

TEST(HtmlMessage, EscapeAndPlainText) {
  // UTF-8 bytes pass through unchanged.
  EXPECT_EQ(qlt::HtmlEscape("a<b>&\"c'd\xC3\xA9"), "a&lt;b&gt;&amp;&quot;c&#39;d\xC3\xA9");
  struct Case {
    const char* html;
    const char* text;
  };
  // Whitespace runs collapse and trim, empty paragraphs add nothing, and tag names match in any
  // case. Code points 0 and 0xD800 become '?', while an out-of-range reference stays as written.
  // Unknown or bare ampersands stay, and an unclosed tag is dropped.
  const Case cases[] = {
      {"plain", "plain"},
      {"  a \n\t b  ", "a b"},
      {"<p>x</p><p></p><P>y</P>", "x\ny"},
      {"a&lt;&gt;&amp;&quot;&apos;b", "a<>&\"'b"},
      {"&#65;&#x42;&#X43;&#0;&#xD800;&#99999999;", "ABC??&#99999999;"},
      {"fish & chips &unknown; &", "fish & chips &unknown; &"},
      {"a<br/>b<BR>c", "a\nb\nc"},
      {"text <unfinished", "text"},
  };
  for (const Case& c : cases) EXPECT_EQ(qlt::HtmlToText(c.html), c.text) << c.html;
}

TEST(HtmlMessage, OnlyWebLinksGoToTheBrowser) {
  struct Case {
    const char* href;
    bool browser;
  };
  const Case cases[] = {{"http://example.org/a", true}, {"https://example.org", true}, {"HTTPS://X", true},
                        {"step2.html", false},          {"#anchor", false},           {"file:///etc/passwd", false},
                        {"ftp://host/file", false},     {"javascript:alert(1)", false}, {" http://x", false},
                        {"http:/x", false},             {"", false}};
  for (const Case& c : cases) EXPECT_EQ(HtmlWindow::OpensInBrowser(c.href), c.browser) << c.href;
}

}  // namespace
