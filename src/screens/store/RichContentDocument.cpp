/*
 * Keeps one rendered text in step with its inputs. Each setter drops an unchanged value, stores a
 * changed one and calls schedule(), which announces the input and then rebuilds the output within
 * the same call. Setting several properties in a row therefore renders once for each that differs,
 * with nothing deferred to the event loop.
 */
#include "screens/store/RichContentDocument.h"

RichContentDocument::RichContentDocument(QObject* parent) : QObject(parent) {}

void RichContentDocument::setText(const QString& text)
{
    if (text == m_text)
        return;
    m_text = text;
    schedule();
}

void RichContentDocument::setTextColor(const QColor& color)
{
    if (color == m_style.textColor)
        return;
    m_style.textColor = color;
    schedule();
}

void RichContentDocument::setPixelSize(qreal size)
{
    if (qFuzzyCompare(size, m_style.pixelSize))
        return;
    m_style.pixelSize = size;
    schedule();
}

void RichContentDocument::setLineHeight(qreal height)
{
    if (qFuzzyCompare(height, m_style.lineHeight))
        return;
    m_style.lineHeight = height;
    schedule();
}

void RichContentDocument::setAccentColor(const QColor& color)
{
    if (color == m_style.accentColor)
        return;
    m_style.accentColor = color;
    schedule();
}

void RichContentDocument::setLight(bool light)
{
    if (light == m_style.light)
        return;
    m_style.light = light;
    schedule();
}

void RichContentDocument::setFontFamily(const QString& family)
{
    if (family == m_style.fontFamily)
        return;
    m_style.fontFamily = family;
    schedule();
}

void RichContentDocument::schedule()
{
    // Goes out before rebuild(), so a handler that reads type or richText here still sees the
    // previous result; outputChanged marks the new one.
    emit inputChanged();
    rebuild();
}

void RichContentDocument::rebuild()
{
    const RichContentType type = detectRichContentType(m_text);
    m_type = int(type);
    m_richText = m_text.isEmpty() ? QString() : renderRichContent(m_text, type, m_style);
    emit outputChanged();
}
