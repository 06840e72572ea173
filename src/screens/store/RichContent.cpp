#include "screens/store/RichContent.h"

#include <QRegularExpression>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextTable>
#include <QUrl>

#include "shell/window/ExternalLinks.h"

namespace {

const QRegularExpression& openTagPattern()
{
    static const QRegularExpression re(
        QStringLiteral("<(div|span|p|br|a|img|ul|ol|li|table|tr|td|th|h[1-6]|strong|em|b|i|u|s|pre|code|blockquote|hr)[^>]*>"),
        QRegularExpression::CaseInsensitiveOption);
    return re;
}

const QRegularExpression& closeTagPattern()
{
    static const QRegularExpression re(QStringLiteral("</[a-zA-Z]+>"));
    return re;
}

const QList<QRegularExpression>& markdownPatterns()
{
    static const QList<QRegularExpression> patterns = [] {
        const auto ml = QRegularExpression::MultilineOption;
        const auto none = QRegularExpression::NoPatternOption;
        return QList<QRegularExpression>{
            QRegularExpression(QStringLiteral(R"(\[([^\]]+)\]\(([^)]+)\))"), none),   // link
            QRegularExpression(QStringLiteral(R"(\*\*[^*]+\*\*)"), none),              // bold
            QRegularExpression(QStringLiteral(R"(^#{1,6}\s+.+)"), ml),                 // heading
            QRegularExpression(QStringLiteral(R"(^\s*[-*+]\s+)"), ml),                 // bullet item
            QRegularExpression(QStringLiteral(R"(^\s*\d+\.\s+)"), ml),                 // numbered item
            QRegularExpression(QStringLiteral(R"(`[^`]+`)"), none),                    // inline code
            QRegularExpression(QStringLiteral(R"(^```)"), ml),                         // code fence
            QRegularExpression(QStringLiteral(R"(\*[^*]+\*)"), none),                  // italic
            QRegularExpression(QStringLiteral(R"(^>\s+)"), ml),                        // quotation
            QRegularExpression(QStringLiteral(R"(!\[([^\]]*)\]\(([^)]+)\))"), none),  // image
            QRegularExpression(QStringLiteral(R"(__[^_]+__)"), none),                  // bold
            QRegularExpression(QStringLiteral(R"(_[^_]+_)"), none),                    // italic
            QRegularExpression(QStringLiteral(R"(^\|.+\|$)"), ml),                     // table row
            QRegularExpression(QStringLiteral(R"(^---+$|^\*\*\*+$|^___+$)"), ml),     // rule
        };
    }();
    return patterns;
}

RichContentType classify(const QString& text)
{
    const QString t = text.trimmed();
    if (openTagPattern().match(t).hasMatch() || closeTagPattern().match(t).hasMatch())
        return RichContentType::html;
    for (const QRegularExpression& re : markdownPatterns())
        if (re.match(t).hasMatch())
            return RichContentType::markdown;
    return RichContentType::plainText;
}

// A document that loads nothing: the provider's markup may name images, style sheets or backgrounds
// anywhere, and none of them is fetched or read from disk.
class OfflineDocument : public QTextDocument {
protected:
    QVariant loadResource(int, const QUrl&) override { return QVariant(); }
};

QString css(const QColor& c)
{
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
}

QColor faded(const QColor& c, qreal factor)
{
    QColor out = c;
    out.setAlphaF(c.alphaF() * factor);
    return out;
}

// Table lines are written as attributes that the rich-text reader only takes opaque, so
// they are blended over the card's own colour.
QColor opaqueOverCard(const QColor& c, bool light)
{
    const QColor base = light ? QColor(0xFFFFFFFF) : QColor(0xFF1A1D29);
    const qreal a = c.alphaF();
    return QColor::fromRgbF(c.redF() * a + base.redF() * (1 - a), c.greenF() * a + base.greenF() * (1 - a),
                            c.blueF() * a + base.blueF() * (1 - a));
}

struct Span {
    int start;
    int length;
    QTextCharFormat format;
};

void applySpans(QTextDocument& doc, const QList<Span>& spans)
{
    QTextCursor cursor(&doc);
    for (const Span& s : spans) {
        cursor.setPosition(s.start);
        cursor.setPosition(s.start + s.length, QTextCursor::KeepAnchor);
        cursor.setCharFormat(s.format);
    }
}

// What both readers share: the line height of the body style, and links in the accent colour without
// an underline.
void finishDocument(QTextDocument& doc, const RichContentStyle& style)
{
    QTextCursor cursor(&doc);
    QList<Span> spans;
    for (QTextBlock block = doc.begin(); block.isValid(); block = block.next()) {
        QTextBlockFormat bf = block.blockFormat();
        bf.setLineHeight(style.lineHeight * 100, QTextBlockFormat::ProportionalHeight);
        cursor.setPosition(block.position());
        cursor.setBlockFormat(bf);
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment f = it.fragment();
            QTextCharFormat cf = f.charFormat();
            if (!cf.isAnchor())
                continue;
            cf.setForeground(style.accentColor);
            cf.setFontUnderline(false);
            spans.append({f.position(), f.length(), cf});
        }
    }
    applySpans(doc, spans);
}

int headingSize(int level)
{
    static const int sizes[] = {24, 20, 18, 16, 14, 12};
    return sizes[qBound(1, level, 6) - 1];
}

// The HTML reader sizes headings by its own relative steps, which a style sheet does not override; the
// content sizes h1 to h4 (h5 and h6 keep the reader's).
void sizeHtmlHeadings(QTextDocument& doc)
{
    QList<Span> spans;
    for (QTextBlock block = doc.begin(); block.isValid(); block = block.next()) {
        const int level = block.blockFormat().headingLevel();
        if (level < 1 || level > 4)
            continue;
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment f = it.fragment();
            QTextCharFormat cf = f.charFormat();
            cf.clearProperty(QTextFormat::FontSizeAdjustment);
            cf.clearProperty(QTextFormat::FontPointSize);
            cf.setProperty(QTextFormat::FontPixelSize, headingSize(level));
            cf.setFontWeight(QFont::Bold);
            spans.append({f.position(), f.length(), cf});
        }
    }
    applySpans(doc, spans);
}

// The Markdown reader sets no style of its own worth keeping: every element takes the body style and
// the settings of its role.
void styleMarkdown(QTextDocument& doc, const RichContentStyle& style)
{
    QTextCursor cursor(&doc);
    QList<Span> spans;
    for (QTextBlock block = doc.begin(); block.isValid(); block = block.next()) {
        QTextBlockFormat bf = block.blockFormat();
        const int heading = bf.headingLevel();
        const int quote = bf.intProperty(QTextFormat::BlockQuoteLevel);
        const bool codeBlock = bf.hasProperty(QTextFormat::BlockCodeFence) || bf.nonBreakableLines();
        if (codeBlock)
            bf.setBackground(style.codeBackground());
        if (quote > 0) {
            bf.setLeftMargin(12 * quote);
            bf.setRightMargin(0);
        }
        cursor.setPosition(block.position());
        cursor.setBlockFormat(bf);
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment f = it.fragment();
            QTextCharFormat cf = f.charFormat();
            cf.clearProperty(QTextFormat::FontSizeAdjustment);
            cf.setProperty(QTextFormat::FontPixelSize, heading > 0 ? headingSize(heading) : int(style.pixelSize));
            cf.clearProperty(QTextFormat::FontPointSize);
            if (heading > 0)
                cf.setFontWeight(QFont::Bold);
            if (!cf.isAnchor())
                cf.setForeground(quote > 0 ? faded(style.textColor, 0.8) : style.textColor);
            if (quote > 0)
                cf.setFontItalic(true);
            if (cf.fontFixedPitch() || codeBlock) {
                cf.setFontFamilies({QStringLiteral("Consolas"), QStringLiteral("DejaVu Sans Mono"), QStringLiteral("monospace")});
                if (!codeBlock)
                    cf.setBackground(style.codeBackground());
            }
            spans.append({f.position(), f.length(), cf});
        }
    }
    applySpans(doc, spans);
}

// Tables wherever they sit (a table may be nested in a list item, a quotation or another table).
void collectTables(QTextFrame* frame, QList<QTextTable*>& out)
{
    for (QTextFrame* child : frame->childFrames()) {
        if (auto* table = qobject_cast<QTextTable*>(child))
            out.append(table);
        collectTables(child, out);
    }
}

// The lines of every table: one solid line of the border colour around and between all cells, padding 8.
// The Quick text view draws a table's lines from the table's own border alone: it draws neither the
// per-cell borders that the HTML reader turns the td style into nor cell fills (a header fill would only
// tint the text's own line boxes). So the table carries the border, the cells none, and header cells are
// marked by their weight.
void drawTableLines(QTextDocument& doc, const RichContentStyle& style, bool boldFirstRow)
{
    QList<QTextTable*> tables;
    collectTables(doc.rootFrame(), tables);
    for (QTextTable* table : tables) {
        QTextTableFormat tf = table->format();
        tf.setBorder(1);
        tf.setBorderBrush(opaqueOverCard(style.borderColor(), style.light));
        tf.setBorderStyle(QTextFrameFormat::BorderStyle_Solid);
        tf.setBorderCollapse(true);
        tf.setCellSpacing(0);
        tf.setCellPadding(8);
        tf.setMargin(0);
        tf.setBottomMargin(8);
        table->setFormat(tf);
        for (int row = 0; row < table->rows(); ++row) {
            for (int col = 0; col < table->columns(); ++col) {
                QTextTableCell cell = table->cellAt(row, col);
                if (cell.row() != row || cell.column() != col)
                    continue;  // a spanned cell, met at its first position already
                QTextTableCellFormat cf = cell.format().toTableCellFormat();
                for (int p : {QTextFormat::TableCellTopBorder, QTextFormat::TableCellBottomBorder, QTextFormat::TableCellLeftBorder,
                              QTextFormat::TableCellRightBorder, QTextFormat::TableCellTopBorderStyle,
                              QTextFormat::TableCellBottomBorderStyle, QTextFormat::TableCellLeftBorderStyle,
                              QTextFormat::TableCellRightBorderStyle, QTextFormat::TableCellTopBorderBrush,
                              QTextFormat::TableCellBottomBorderBrush, QTextFormat::TableCellLeftBorderBrush,
                              QTextFormat::TableCellRightBorderBrush, QTextFormat::TableCellTopPadding,
                              QTextFormat::TableCellBottomPadding, QTextFormat::TableCellLeftPadding,
                              QTextFormat::TableCellRightPadding})
                    cf.clearProperty(p);
                // The reader hands a cell's fill down to the cell's text, where it would tint the line
                // boxes only; a fill the text sets for itself (inline code) stays.
                const QBrush cellFill = cf.background();
                cf.clearBackground();
                cell.setFormat(cf);
                if (cellFill.style() != Qt::NoBrush) {
                    QList<Span> spans;
                    for (QTextFrame::iterator it = cell.begin(); !it.atEnd(); ++it)
                        for (auto f = it.currentBlock().begin(); !f.atEnd(); ++f) {
                            QTextCharFormat text = f.fragment().charFormat();
                            if (text.background() != cellFill)
                                continue;
                            text.clearBackground();
                            spans.append({f.fragment().position(), f.fragment().length(), text});
                        }
                    applySpans(doc, spans);
                }
                if (!boldFirstRow || row > 0)
                    continue;
                QTextCursor c = cell.firstCursorPosition();
                c.setPosition(cell.lastCursorPosition().position(), QTextCursor::KeepAnchor);
                QTextCharFormat bold;
                bold.setFontWeight(QFont::Bold);
                c.mergeCharFormat(bold);
            }
        }
    }
}

// Every image the markup names is shown as its alternative text, in the style of the text around it, and
// an image without one leaves nothing: the view never has an image to fetch, and the reader still gets
// the words the author meant in its place. The Markdown reader splits an alternative text with emphasis
// into one image per run; the runs stay side by side and read as the whole text.
void imagesAsAlternativeText(QTextDocument& doc)
{
    struct Image {
        int position;
        QString alt;
        QTextCharFormat format;
    };
    QList<Image> images;
    for (QTextBlock block = doc.begin(); block.isValid(); block = block.next())
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment f = it.fragment();
            const QTextCharFormat cf = f.charFormat();
            if (!cf.isImageFormat())
                continue;
            QTextCharFormat text = cf;
            for (int p : {int(QTextFormat::ObjectType), int(QTextFormat::ImageName), int(QTextFormat::ImageWidth),
                          int(QTextFormat::ImageHeight), int(QTextFormat::ImageQuality), int(QTextFormat::ImageAltText),
                          int(QTextFormat::ImageTitle)})
                text.clearProperty(p);
            // One object replacement character per image; equal images may share a fragment.
            for (int i = 0; i < f.length(); ++i)
                images.append({f.position() + i, cf.stringProperty(QTextFormat::ImageAltText), text});
        }
    static const QRegularExpression space(QStringLiteral("\\s+"));
    QTextCursor cursor(&doc);
    for (auto it = images.crbegin(); it != images.crend(); ++it) {
        cursor.setPosition(it->position);
        cursor.setPosition(it->position + 1, QTextCursor::KeepAnchor);
        cursor.insertText(QString(it->alt).replace(space, QStringLiteral(" ")), it->format);
    }
}

// Whatever the reader kept of images and backgrounds goes, so that the view has nothing to fetch.
QString withoutResources(QString html)
{
    static const QRegularExpression image(QStringLiteral("<img\\b[^>]*>"), QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression background(QStringLiteral("\\sbackground=\"[^\"]*\""),
                                               QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression backgroundImage(QStringLiteral("background-image:[^;\"]*;?"),
                                                    QRegularExpression::CaseInsensitiveOption);
    // A translucent cell fill is written as a bgcolor attribute that the reader cannot read back.
    static const QRegularExpression translucentCell(QStringLiteral("\\sbgcolor=\"rgba\\([^\"]*\""));
    html.remove(translucentCell);
    // The reader underlines every anchor unless the anchor itself says otherwise.
    static const QRegularExpression anchor(QStringLiteral("<a href=\"([^\"]*)\">"));
    html.replace(anchor, QStringLiteral("<a href=\"\\1\" style=\"text-decoration:none\">"));
    html.remove(image);
    html.remove(background);
    html.remove(backgroundImage);
    return html;
}

}  // namespace

QColor RichContentStyle::codeBackground() const { return light ? QColor::fromRgba(0x10000000) : QColor::fromRgba(0x15FFFFFF); }
QColor RichContentStyle::borderColor() const { return light ? QColor::fromRgba(0x20000000) : QColor::fromRgba(0x30FFFFFF); }

RichContentType detectRichContentType(const QString& text)
{
    if (text.isEmpty())
        return RichContentType::plainText;
    RichContentTypeCache& cache = RichContentTypeCache::instance();
    if (const auto known = cache.find(text))
        return *known;
    const RichContentType type = classify(text);
    cache.store(text, type);
    return type;
}

// What the Quick text view cannot draw, and what stands in for it:
// - a blockquote's border: block formats carry no borders in the text layout, so a quote is marked by
//   its indent and its faded colour;
// - padding around inline code: a character format has a background but no padding, so inline code is
//   its font and its background tight around the glyphs (code blocks get the block's margins);
// - a table header's fill: the view fills only the text's own line boxes, never a cell (see
//   drawTableLines), so header cells are marked by their weight.
QString richContentStyleSheet(const RichContentStyle& s)
{
    const QString text = css(s.textColor);
    const QString accent = css(s.accentColor);
    const QString code = css(s.codeBackground());
    const QString border = css(opaqueOverCard(s.borderColor(), s.light));
    const QString quote = css(faded(s.textColor, 0.8));
    const QString mono = QStringLiteral("Consolas, 'DejaVu Sans Mono', monospace");
    return QStringLiteral(
               "body { color: %1; font-size: %2px; margin: 0; padding: 0; }\n"
               "p { margin-top: 0; margin-bottom: 8px; }\n"
               "a { color: %3; text-decoration: none; }\n"
               "h1 { font-size: 24px; font-weight: 700; margin-top: 16px; margin-bottom: 12px; }\n"
               "h2 { font-size: 20px; font-weight: 700; margin-top: 14px; margin-bottom: 10px; }\n"
               "h3 { font-size: 18px; font-weight: 700; margin-top: 12px; margin-bottom: 8px; }\n"
               "h4 { font-size: 16px; font-weight: 700; margin-top: 10px; margin-bottom: 6px; }\n"
               "ul, ol { margin-left: 16px; margin-bottom: 8px; }\n"
               "li { margin-bottom: 4px; }\n"
               "code { font-family: %4; background-color: %5; }\n"
               "pre { font-family: %4; background-color: %5; margin-bottom: 8px; }\n"
               "blockquote { color: %6; margin-left: 12px; margin-right: 0; margin-bottom: 8px; }\n"
               "table { border: 1px solid %7; border-collapse: collapse; }\n"
               // No header fill: the text view cannot fill a cell, only the text's own line boxes.
               "th { font-weight: 700; padding: 8px; border: 1px solid %7; }\n"
               "td { padding: 8px; border: 1px solid %7; }\n"
               "hr { margin-top: 16px; margin-bottom: 16px; }\n")
        .arg(text)
        .arg(s.pixelSize)
        .arg(accent, mono, code, quote, border);
}

QString renderRichContent(const QString& text, RichContentType type, const RichContentStyle& style)
{
    OfflineDocument doc;
    QFont font = doc.defaultFont();
    if (!style.fontFamily.isEmpty())
        font.setFamilies({style.fontFamily});
    font.setPixelSize(qMax(1, int(style.pixelSize)));
    doc.setDefaultFont(font);
    doc.setDocumentMargin(0);
    if (type == RichContentType::plainText) {
        doc.setPlainText(text);
        QTextCursor all(&doc);
        all.select(QTextCursor::Document);
        QTextCharFormat body;
        body.setForeground(style.textColor);
        all.mergeCharFormat(body);
    } else if (type == RichContentType::html) {
        doc.setDefaultStyleSheet(richContentStyleSheet(style));
        doc.setHtml(text);
        imagesAsAlternativeText(doc);
        sizeHtmlHeadings(doc);
        drawTableLines(doc, style, false);
    } else {
        doc.setMarkdown(text, QTextDocument::MarkdownDialectGitHub);
        imagesAsAlternativeText(doc);
        styleMarkdown(doc, style);
        // A Markdown table's first row is its header row.
        drawTableLines(doc, style, true);
    }
    finishDocument(doc, style);
    return withoutResources(doc.toHtml());
}

bool isOpenableContentLink(const QString& target)
{
    const QString t = target.trimmed();
    if (t.isEmpty())
        return false;
    const QUrl url(t, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0)
        return false;
    return ExternalLinks::isAllowedExternalUrl(t);
}
