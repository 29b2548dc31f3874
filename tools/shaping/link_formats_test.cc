/*
 * Compares whole output strings from formatLink against a table covering the four formats, then
 * checks the lookup of format names.
 */
#include "shaping/link_formats.h"

#include <gtest/gtest.h>

namespace tessary {
namespace {

// One call to formatLink and the exact text it must return; `isImage` selects between the
// embedding and the link form.
struct LinkCase {
  LinkFormat format;
  const char* url;
  const char* name;
  bool isImage;
  const char* expected;
};

class LinkFormatTest : public ::testing::TestWithParam<LinkCase> {};

TEST_P(LinkFormatTest, WritesTheFormWithEachPartEscaped) {
  const LinkCase& test = GetParam();
  EXPECT_EQ(formatLink(test.format, test.url, test.name, test.isImage), test.expected);
}

// The first row shows that the plain URL form is returned untouched, space included, whereas the
// Markdown row with "a (1).png" expects "%20%281%29". That same row has a line feed in its name,
// which must come out as a space. In the HTML rows an ampersand in the URL is escaped for the
// attribute but not percent-encoded.
INSTANTIATE_TEST_SUITE_P(
    Forms, LinkFormatTest,
    ::testing::Values(
        LinkCase{LinkFormat::url, "https://h.example/a b", "x", true, "https://h.example/a b"},
        LinkCase{LinkFormat::markdown, "https://h.example/a.png", "shot.png", true,
                 "![shot.png](https://h.example/a.png)"},
        LinkCase{LinkFormat::markdown, "https://h.example/a.pdf", "report.pdf", false,
                 "[report.pdf](https://h.example/a.pdf)"},
        // A name cannot close the brackets, nor a URL the parentheses.
        LinkCase{LinkFormat::markdown, "https://h.example/a (1).png", "x](javascript:y)\n[z", true,
                 "![x\\]\\(javascript:y\\) \\[z](https://h.example/a%20%281%29.png)"},
        LinkCase{LinkFormat::html, "https://h.example/a.png?x=1&y=\"2\"", "<b>shot</b>", true,
                 "<img src=\"https://h.example/a.png?x=1&amp;y=&quot;2&quot;\" alt=\"&lt;b&gt;shot&lt;/b&gt;\">"},
        LinkCase{LinkFormat::html, "https://h.example/r.pdf", "r&d.pdf", false,
                 "<a href=\"https://h.example/r.pdf\">r&amp;d.pdf</a>"},
        LinkCase{LinkFormat::bbcode, "https://h.example/a[1].png", "shot", true,
                 "[img]https://h.example/a%5B1%5D.png[/img]"},
        LinkCase{LinkFormat::bbcode, "https://h.example/r.pdf", "[b]r[/b]", false,
                 "[url=https://h.example/r.pdf](b)r(/b)[/url]"}));

TEST(LinkFormat, IsNamed) {
  EXPECT_EQ(linkFormatNamed("markdown"), LinkFormat::markdown);
  EXPECT_EQ(linkFormatNamed("bbcode"), LinkFormat::bbcode);
  // Names match by exact case, so a capital letter makes the name unknown.
  EXPECT_EQ(linkFormatNamed("Markdown"), std::nullopt);
}

}  // namespace
}  // namespace tessary
