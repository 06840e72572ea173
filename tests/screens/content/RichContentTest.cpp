/*
 * Follows a provider's text through the steps a screen puts it through: detectRichContentType
 * picks a kind, renderRichContent turns text and kind into styled HTML, and contentLinks finds the
 * links once that HTML has been loaded into a QTextDocument. A separate check,
 * isOpenableContentLink, decides which targets may be opened. Many tests load the HTML into a
 * document before they look at it, because what counts is what the view reads back and not only
 * the string. Detection stores its answers in one process-wide cache, which the fixture empties
 * around each test.
 */
#include <gtest/gtest.h>

#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextTable>

#include "screens/store/RichContent.h"
#include "screens/store/RichContentLinks.h"
#include "screens/store/RichContentTypeCache.h"

namespace {

// The type cache is a singleton that outlives a test, so it is emptied on both sides. Without
// that, the exact sizes checked in the cache test would depend on which tests ran before it.
class RichContentTest : public ::testing::Test {
protected:
    void SetUp() override { RichContentTypeCache::instance().clear(); }
    void TearDown() override { RichContentTypeCache::instance().clear(); }
};

// Gives the kind as a word, so that a failed comparison prints "markdown" instead of a bare enum
// value. The switch has no default branch, which lets a compiler warn when a new kind is added but
// not handled; "?" is returned just for a value outside the three cases.
const char* name(RichContentType t)
{
    switch (t) {
    case RichContentType::plainText:
        return "plain";
    case RichContentType::markdown:
        return "markdown";
    case RichContentType::html:
        return "html";
    }
    return "?";
}

// Each row pins one rule of the detection. HTML wins when both kinds of marks occur, as in the row
// with a markdown link and a <br>. A lone <header> stays plain until its end tag is there too,
// while <article> counts as HTML without one.
TEST_F(RichContentTest, DetectsTheKindOfAProviderText)
{
    struct Case {
        const char* text;
        RichContentType type;
    };
    // The marks decide, not the meaning: "2*3*4 is 24" and "the snake_case_name" are expected as
    // markdown because their asterisks and underscores come in pairs. "#NoHeading" stays plain
    // because a heading needs a blank after the hash, whereas blanks before the hash do no harm.
    const Case cases[] = {
        {"Welcome to the demo airport.", RichContentType::plainText},
        {"   \n\t ", RichContentType::plainText},
        {"a < b and c > d", RichContentType::plainText},
        {"#NoHeading here", RichContentType::plainText},
        {"<header>alone", RichContentType::plainText},
        {"<header>with its end</header>", RichContentType::html},
        {"<DIV>shouting</DIV>", RichContentType::html},
        {"<article>any a-tag prefix", RichContentType::html},
        {"line one<br>line two", RichContentType::html},
        {"[docs](https://example.com) and <br>", RichContentType::html},
        {"see [docs](https://example.com)", RichContentType::markdown},
        {"**bold** news", RichContentType::markdown},
        {"## Maintenance\nTonight", RichContentType::markdown},
        {"intro\n- first\n- second", RichContentType::markdown},
        {"steps:\n1. open", RichContentType::markdown},
        {"run `vabrix --help`", RichContentType::markdown},
        {"```\ncode\n```", RichContentType::markdown},
        {"2*3*4 is 24", RichContentType::markdown},
        {"> quoted", RichContentType::markdown},
        {"![logo](https://example.com/a.png)", RichContentType::markdown},
        {"the snake_case_name", RichContentType::markdown},
        {"| a | b |", RichContentType::markdown},
        {"above\n---\nbelow", RichContentType::markdown},
        {"  # Heading after blanks", RichContentType::markdown},
    };
    for (const Case& c : cases) {
        // The rows share the same expectation line, so the trace is what tells a reader of a
        // failure which text it was.
        SCOPED_TRACE(c.text);
        EXPECT_STREQ(name(detectRichContentType(QString::fromUtf8(c.text))), name(c.type));
    }
}

// Detection fills the cache as a side effect, and the test watches that through size() and find().
// The order of the steps matters, since each count builds on the entries made before it.
TEST_F(RichContentTest, TheCacheRemembersTextsNotHashesAndDropsTheOldestHalfWhenFull)
{
    RichContentTypeCache& cache = RichContentTypeCache::instance();
    EXPECT_EQ(detectRichContentType(QString()), RichContentType::plainText);
    EXPECT_EQ(cache.size(), 0) << "an empty text is not remembered";
    EXPECT_EQ(detectRichContentType(QStringLiteral("  ")), RichContentType::plainText);
    EXPECT_EQ(cache.size(), 1) << "blank text is remembered";

    // Two different texts never share an entry.
    EXPECT_EQ(detectRichContentType(QStringLiteral("**x**")), RichContentType::markdown);
    // The same letters as the entry before, without the marks. Each text must keep its own answer,
    // so the lookup that follows still has to give markdown for "**x**".
    EXPECT_EQ(detectRichContentType(QStringLiteral("x")), RichContentType::plainText);
    EXPECT_EQ(cache.find(QStringLiteral("**x**")), RichContentType::markdown);

    // Three texts are held by now (the blanks, "**x**" and "x"). They have to go, or the cache
    // would be full before the hundredth text of the loop and the counts below would be off by
    // those entries.
    cache.clear();
    for (int i = 0; i < 100; ++i)
        detectRichContentType(QStringLiteral("text %1").arg(i));
    EXPECT_EQ(cache.size(), 100);
    detectRichContentType(QStringLiteral("text 0"));  // a hit does not move the entry
    detectRichContentType(QStringLiteral("one more"));
    // The cache was full with 100 entries, so the new text first pushes out the oldest 50 and is
    // then added: 100 - 50 + 1 = 51.
    EXPECT_EQ(cache.size(), 51);
    // This text was looked up again just before the cache overflowed and is gone all the same: age
    // is counted from when a text was stored, not from when it was last used.
    EXPECT_FALSE(cache.find(QStringLiteral("text 0")));
    EXPECT_FALSE(cache.find(QStringLiteral("text 49")));
    // Together with the check on "text 49" this fixes the exact edge of the dropped half: 0 to 49
    // go, 50 to 99 stay.
    EXPECT_TRUE(cache.find(QStringLiteral("text 50")));
    EXPECT_TRUE(cache.find(QStringLiteral("one more")));
}

// A target passes only with the https scheme and a host that is neither this machine nor a private
// network. The case of the scheme and blanks around the target make no difference.
TEST_F(RichContentTest, OnlyHttpsLinksToPublicHostsMayLeaveTheClient)
{
    struct Case {
        const char* target;
        bool allowed;
    };
    const Case cases[] = {
        {"https://example.com/notice?id=3", true},
        {" https://example.com ", true},
        {"HTTPS://Example.com/", true},
        {"http://example.com", false},
        {"javascript:alert(1)", false},
        {"file:///etc/passwd", false},
        {"mailto:support@example.com", false},
        {"vabrix://open", false},
        {"//example.com/path", false},
        {"#section", false},
        {"", false},
        {"https://127.0.0.1/admin", false},
        {"https://localhost:8080/", false},
        {"https://192.168.1.1/", false},
        {"https://", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(isOpenableContentLink(QString::fromUtf8(c.target)), c.allowed);
    }
}

// Checks a found link in two ways: by the words and target it reports, and by cutting its start
// and end positions out of the document's plain text, which must give the same words.
TEST_F(RichContentTest, TheLinksOfAShownTextAreFoundInReadingOrderWithTheWordsTheyCover)
{
    struct Case {
        const char* text;
        RichContentType type;
        QList<QPair<QString, QString>> links;  // words, target
    };
    // Bold words inside a link split it into pieces with different formats, yet one link must come
    // back. Two links that touch stay two because their targets differ, and the same target used
    // in two paragraphs is listed twice. The http target in the HTML row is listed as well:
    // finding a link does not decide whether it may be opened.
    const Case cases[] = {
        {"Read [the **status** page](https://a.test/s) or [help](https://a.test/h).\n\nAgain [help](https://a.test/h)",
         RichContentType::markdown,
         {{"the status page", "https://a.test/s"}, {"help", "https://a.test/h"}, {"help", "https://a.test/h"}}},
        {"[one](https://a.test/1)[two](https://a.test/2)", RichContentType::markdown,
         {{"one", "https://a.test/1"}, {"two", "https://a.test/2"}}},
        {"<p>Now <a href=\"https://a.test/p\">new <b>prices</b></a>.</p><ul><li><a href=\"http://a.test/t\">terms</a></li></ul>",
         RichContentType::html, {{"new prices", "https://a.test/p"}, {"terms", "http://a.test/t"}}},
        {"No links at all", RichContentType::plainText, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // As the text view holds it: the rendered rich text read back.
        QTextDocument shown;
        shown.setHtml(renderRichContent(QString::fromUtf8(c.text), c.type, RichContentStyle{}));
        const QList<ContentLink> found = contentLinks(shown);
        // An ASSERT, because the loop below uses the index of a found link to read the expected
        // ones. A surplus link would read past the end of that list.
        ASSERT_EQ(found.size(), c.links.size());
        const QString plain = shown.toPlainText();
        for (qsizetype i = 0; i < found.size(); ++i) {
            EXPECT_EQ(found[i].text, c.links[i].first);
            EXPECT_EQ(found[i].target, c.links[i].second);
            // The range is half open: end is the position after the last character, so end - start
            // is the length. simplified() folds line breaks and runs of blanks, so only the words
            // are compared.
            EXPECT_EQ(plain.mid(found[i].start, found[i].end - found[i].start).simplified(), c.links[i].first);
        }
    }
}

// Looks for the style values as text in the produced HTML, since that string is what carries them
// to the view. The HTML is added to the message so a failure shows what was produced instead.
TEST_F(RichContentTest, MarkdownTakesTheBodyStyleAndTheRoleSettings)
{
    RichContentStyle style;
    style.textColor = QColor(0xFF4A4A6A);
    style.pixelSize = 14;
    // The number is read as alpha, red, green, blue. The HTML names the colour without its alpha
    // and in lower case, which is why the check below looks for #6366f1.
    style.accentColor = QColor(0xFF6366F1);
    const QString html = renderRichContent(
        QStringLiteral("# Maintenance\nNodes restart on **Sunday**. See [status](https://status.example.com) or run `vabrix`."),
        RichContentType::markdown, style);
    EXPECT_TRUE(html.contains("font-size:24px")) << html.toStdString();
    EXPECT_TRUE(html.contains("font-weight:700")) << html.toStdString();
    EXPECT_TRUE(html.contains("href=\"https://status.example.com\"")) << html.toStdString();
    EXPECT_TRUE(html.contains("color:#6366f1")) << "links in the accent colour: " << html.toStdString();
    EXPECT_TRUE(html.contains("Consolas")) << html.toStdString();
    EXPECT_TRUE(html.contains("line-height:160%")) << html.toStdString();
    // The marks must have been used up by the conversion, not passed on beside the bold text.
    EXPECT_FALSE(html.contains("**"));
}

// The HTML counterpart of the markdown test: the author's tags carry no style of their own here,
// so every size, colour and font found must come from the content style.
TEST_F(RichContentTest, HtmlTakesTheContentStyleSheet)
{
    RichContentStyle style;
    style.accentColor = QColor(0xFF6366F1);
    const QString html = renderRichContent(
        QStringLiteral("<h2>Plans</h2><p>New <a href=\"https://example.com\">prices</a> and <code>codes</code>.</p>"),
        RichContentType::html, style);
    EXPECT_TRUE(html.contains("font-size:20px")) << html.toStdString();
    EXPECT_TRUE(html.contains("color:#6366f1")) << html.toStdString();
    // Qt underlines links in rich text by default, so their absence shows that the style sheet has
    // turned the underline off.
    EXPECT_FALSE(html.contains("text-decoration: underline")) << html.toStdString();
    EXPECT_TRUE(html.contains("Consolas")) << html.toStdString();
}

// Feeds in the different ways a text can name a resource: a markdown image, an img tag, background
// attributes, a CSS background and a linked style sheet. Not just the tag but the address itself
// must be missing from the result, so nothing is left that a view could load.
TEST_F(RichContentTest, NoImageOrBackgroundIsLeftToFetch)
{
    struct Case {
        const char* text;
        RichContentType type;
    };
    const Case cases[] = {
        {"![tracker](http://127.0.0.1:9/pixel.png) text", RichContentType::markdown},
        {"<p>a<img src=\"http://127.0.0.1:9/pixel.png\">b</p>", RichContentType::html},
        {"<table background=\"http://127.0.0.1:9/bg.png\"><tr><td background=\"https://127.0.0.1:9/c.png\">x</td></tr></table>",
         RichContentType::html},
        {"<p style=\"background-image:url(http://127.0.0.1:9/bg.png)\">x</p>", RichContentType::html},
        {"<link rel=\"stylesheet\" href=\"file:///etc/passwd\"><p>x</p>", RichContentType::html},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const QString html = renderRichContent(QString::fromUtf8(c.text), c.type, RichContentStyle());
        EXPECT_FALSE(html.contains("<img", Qt::CaseInsensitive)) << html.toStdString();
        EXPECT_FALSE(html.contains("127.0.0.1")) << html.toStdString();
        EXPECT_FALSE(html.contains("passwd")) << html.toStdString();
    }
}

// The words the author gave an image take its place, in the style of the text around them; an image
// without words leaves nothing behind.
TEST_F(RichContentTest, AnImageIsShownAsItsAlternativeText)
{
    struct Case {
        const char* text;
        RichContentType type;
        const char* shown;
        // Tells whether the last word of the shown text is expected to lie inside a link.
        bool linked;
    };
    // Entities in the alternative text are decoded, a line break in it becomes a blank, and
    // emphasis marks in a markdown image are dropped along with its quoted title. Two equal images
    // side by side must give "oneone": they have the same format, so Qt can hand them out as one
    // run of two characters, and the words are still due once for each.
    const Case cases[] = {
        {"<p>Before <img src=\"http://127.0.0.1:9/logo.png\" alt=\"Vabrix &amp; co\"> after</p>", RichContentType::html,
         "Before Vabrix & co after", false},
        {"<p><img src=\"http://127.0.0.1:9/a.png\" alt=\"one\"><img src=\"http://127.0.0.1:9/a.png\" alt=\"one\"></p>",
         RichContentType::html, "oneone", false},
        {"<p>x<img src=\"http://127.0.0.1:9/pixel.png\" width=\"1\" height=\"1\">y</p>", RichContentType::html, "xy", false},
        {"<p><a href=\"https://example.com\"><img src=\"http://127.0.0.1:9/b.png\" alt=\"status\nboard\"></a></p>",
         RichContentType::html, "status board", true},
        {"See ![the *new* logo](http://127.0.0.1:9/logo.png \"Logo\") here", RichContentType::markdown,
         "See the new logo here", false},
        {"![](http://127.0.0.1:9/pixel.png) **Sale**", RichContentType::markdown, "Sale", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        RichContentStyle style;
        style.accentColor = QColor(0xFF6366F1);
        const QString html = renderRichContent(QString::fromUtf8(c.text), c.type, style);
        EXPECT_FALSE(html.contains("<img", Qt::CaseInsensitive)) << html.toStdString();
        EXPECT_FALSE(html.contains("127.0.0.1")) << html.toStdString();
        QTextDocument view;
        view.setHtml(html);
        // Trimmed because an image without words can leave the blank that stood beside it, as in
        // the last row.
        EXPECT_EQ(view.toPlainText().trimmed(), QString::fromUtf8(c.shown));
        // Qt keeps an image in the text as this one character, so its absence proves that no image
        // object survived.
        EXPECT_FALSE(view.toPlainText().contains(QChar::ObjectReplacementCharacter));
        // The words keep the role of their place: an image inside a link is a link.
        const int at = view.toPlainText().indexOf(QString::fromUtf8(c.shown).split(' ').constLast());
        QTextCursor cursor(&view);
        // charFormat() describes the character before the cursor. One step past the start of the
        // last word therefore reads the format of that word's first letter.
        cursor.setPosition(at + 1);
        EXPECT_EQ(cursor.charFormat().isAnchor(), c.linked);
        EXPECT_FALSE(cursor.charFormat().isImageFormat());
    }
}

// The angle brackets and the ampersand must come out as entities and the asterisks untouched, so
// neither HTML nor markdown is interpreted in a text that was taken as plain.
TEST_F(RichContentTest, PlainTextIsKeptAsItStands)
{
    const QString html = renderRichContent(QStringLiteral("a <b>not bold</b> & **not bold**"), RichContentType::plainText,
                                           RichContentStyle());
    EXPECT_TRUE(html.contains("&lt;b&gt;not bold&lt;/b&gt; &amp; **not bold**")) << html.toStdString();
}

// The leading byte is the alpha: light themes lay a thin black over the card (0x10 is 16 of 255
// for code, 0x20 is 32 for borders), dark themes a thin white (0x15 is 21, 0x30 is 48).
TEST_F(RichContentTest, TintsFollowTheTheme)
{
    RichContentStyle light;
    light.light = true;
    RichContentStyle dark;
    dark.light = false;
    EXPECT_EQ(light.codeBackground().rgba(), 0x10000000u);
    EXPECT_EQ(light.borderColor().rgba(), 0x20000000u);
    EXPECT_EQ(dark.codeBackground().rgba(), 0x15FFFFFFu);
    EXPECT_EQ(dark.borderColor().rgba(), 0x30FFFFFFu);
}

// The view draws a table's lines from the table's own border only (no per-cell borders, no cell fills), so
// the converted text must carry them there, as the view reads it back.
TEST_F(RichContentTest, TablesCarryTheirLinesOnTheTableItself)
{
    struct Case {
        const char* text;
        RichContentType type;
        bool light;
    };
    // Every table has a heading row and two more rows of two columns, so one set of checks fits
    // them all. They differ in where the table stands: alone, between other blocks, or in a list.
    // The last one brings its own border, spacing, red fill and dotted cell border, which must all
    // give way to the common look.
    const Case cases[] = {
        {"| Plan | Traffic |\n|---|---:|\n| Monthly | 100 GB |\n| Pro | 500 GB |", RichContentType::markdown, true},
        {"## Prices\n\n| Plan | Traffic |\n|---|---|\n| Monthly | 100 GB |\n| Pro | 500 GB |\n\nAfter", RichContentType::markdown, false},
        {"- in a list\n\n  | Plan | Traffic |\n  |---|---|\n  | Monthly | 100 GB |\n  | Pro | 500 GB |", RichContentType::markdown, true},
        {"<table><tr><th>Plan</th><th>Traffic</th></tr><tr><td>Monthly</td><td>100 GB</td></tr><tr><td>Pro</td><td>500 GB</td></tr></table>",
         RichContentType::html, true},
        {"<p>x</p><table border=\"0\" cellspacing=\"4\"><tr><th bgcolor=\"#ff0000\">Plan</th><th>Traffic</th></tr>"
         "<tr><td style=\"border:3px dotted red\">Monthly</td><td>100 GB</td></tr><tr><td>Pro</td><td>500 GB</td></tr></table>",
         RichContentType::html, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        RichContentStyle style;
        style.light = c.light;
        QTextDocument view;
        view.setHtml(renderRichContent(QString::fromUtf8(c.text), c.type, style));
        QTextTable* table = nullptr;
        // currentTable() is null for a block outside a table, so the walk passes headings and
        // paragraphs and ends at the first block inside one.
        for (QTextBlock b = view.begin(); b.isValid() && !table; b = b.next())
            table = QTextCursor(b).currentTable();
        ASSERT_NE(table, nullptr) << view.toHtml().toStdString();
        ASSERT_EQ(table->rows(), 3);
        ASSERT_EQ(table->columns(), 2);
        const QTextTableFormat tf = table->format();
        EXPECT_EQ(tf.border(), 1);
        EXPECT_EQ(tf.borderStyle(), QTextFrameFormat::BorderStyle_Solid);
        const QColor line = tf.borderBrush().color();
        // The card colour the lines are compared with, one for each theme.
        const QColor base = c.light ? QColor(0xFFFFFFFF) : QColor(0xFF1A1D29);
        EXPECT_NE(line.rgb(), base.rgb()) << "lines in the card's own colour do not show";
        // A see-through colour such as borderColor() returns would fail here; the lines need a
        // solid one.
        EXPECT_EQ(line.alpha(), 255);
        // One comparison serves both themes: it must be true on a light card and false on a dark
        // one.
        EXPECT_EQ(c.light, line.lightness() < base.lightness()) << "lines darker on light cards, lighter on dark ones";
        EXPECT_TRUE(tf.borderCollapse()) << "one line between two cells, not two";
        EXPECT_EQ(tf.cellSpacing(), 0);
        EXPECT_EQ(tf.cellPadding(), 8);
        for (int row = 0; row < 3; ++row)
            for (int col = 0; col < 2; ++col) {
                const QTextTableCell cell = table->cellAt(row, col);
                const QTextTableCellFormat cf = cell.format().toTableCellFormat();
                EXPECT_FALSE(cf.hasProperty(QTextFormat::TableCellTopBorder)) << row << "," << col;
                EXPECT_EQ(cf.background().style(), Qt::NoBrush) << row << "," << col;
                QTextCursor text = cell.firstCursorPosition();
                // At the very start of a cell no character of the cell lies before the cursor, so
                // it moves one on to make charFormat() speak of the cell's own text.
                text.movePosition(QTextCursor::NextCharacter);
                // Bold must hold for row 0 and must not hold for the others, so a table set
                // entirely in bold fails as well.
                EXPECT_EQ(text.charFormat().fontWeight() >= QFont::Bold, row == 0) << row << "," << col;
                EXPECT_EQ(text.charFormat().background().style(), Qt::NoBrush) << "a fill behind the text alone";
            }
    }
}

}  // namespace
