// Confluence page bodies as Markdown-like text, and markup stripped for
// snippets: a table of bodies and what agents get to read.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "wiki/confluence_text.hpp"

namespace quaverlin::wiki {
namespace {

TEST(ConfluenceText, StorageBodiesReadAsMarkdown) {
  struct Case {
    const char* storage;
    const char* text;
  };
  const Case cases[] = {
      {"", ""},
      {"<ac:layout> <unknown/> </ac:layout>", ""},
      {"<p>Hello</p><p>World</p>", "Hello\n\nWorld"},
      {"<h2>Intro</h2><p>Text</p>", "## Intro\nText"},
      {"<H3 class=\"x\">Title</H3>", "### Title"},
      {"<ul><li>a</li><li>b<ul><li>c</li></ul></li></ul>", "- a\n- b\n  - c"},
      {"<table><tr><th>A</th><th>B</th></tr><tr><td>1</td><td>2</td></tr></table>", "| A | B |\n| 1 | 2 |"},
      {"<a href=\"/display/SP/Guide\">The <b>guide</b> &amp; more</a>", "[The guide &amp; more](/display/SP/Guide)"},
      {"<A HREF='/X/Y'>Up</A>", "[Up](/X/Y)"},
      {"<a name=\"top\">Anchor</a>", "Anchor"},
      {"<a href=\"/open\">no end", "[no end](/open)"},
      {"&lt;b&gt; &#39; &hellip; x&nbsp;y", "<b> &#39; &hellip; x y"},
      {"a &b <p>c</p>", "a &b <p>c</p>;"},
      {"a < b", "a **"},
      {"<pre>x</pre><pre>y", "```\nx\n```\n\n```\ny"},
      {"</pre>z", "z"},
      {"<ac:plain-text-body><![CDATA[if (a < b) { f(); }]]></ac:plain-text-body>", "```\nif (a < b) { f(); }\n```"},
      {"<p>a</p>\n\n\n\n<p>b  </p>", "a\n\nb"},
      {"<i>x</i> <em>y</em> <code>z</code> <strong>w</strong><br/>v<br />u", "*x* *y* `z` **w**v\nu"},
  };
  for (const auto& c : cases) EXPECT_EQ(confluence_storage_to_text(c.storage), c.text) << c.storage;
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t k = 0; k < times; ++k) out += piece;
  return out;
}

// Markup that multiplies as it converts stays bounded: lists left open
// indent no deeper than 16 levels, and a text that still grows past 2 MiB is
// cut there with a note.
TEST(ConfluenceText, OpenListsAndLongTextsStayBounded) {
  // The text's own start loses its white space.
  const std::string item = repeated("  ", 15) + "- x";
  EXPECT_EQ(confluence_storage_to_text(repeated("<ul>", 20000) + repeated("<li>x", 3)),
            "- x\n" + item + "\n" + item);

  const std::string text = confluence_storage_to_text(repeated("<ul>", 16) + repeated("<li>x", 70000));
  constexpr std::size_t kLimit = 2 * 1024 * 1024;
  const std::string note = "\n\n[The page's text is longer than 2097152 bytes; only its start is shown.]";
  EXPECT_LE(text.size(), kLimit + note.size());
  ASSERT_TRUE(text.ends_with(note)) << text.substr(text.size() - std::min<std::size_t>(text.size(), 200));
  EXPECT_TRUE(text.starts_with("- x\n" + item + "\n" + item + "\n"));
}

TEST(ConfluenceText, StrippingDropsTagsOnly) {
  EXPECT_EQ(strip_html_tags("<p>a &amp; <b>b</b></p>"), "a &amp; b");
  EXPECT_EQ(strip_html_tags("x > y"), "x  y");
}

}  // namespace
}  // namespace quaverlin::wiki
