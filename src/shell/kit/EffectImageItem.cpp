/*
 * Paints a picture on the CPU and shows it through a scene graph image node. A change of size,
 * window, pixel ratio or a subclass's property sets a dirty flag and asks for an update;
 * updatePaintNode then works out the size in texels, calls renderPicture and gives the result to
 * the node as a texture. The flag is cleared once a picture is handed over, so several changes
 * before a frame cost one rendering.
 */
#include "shell/kit/EffectImageItem.h"

#include <memory>

#include <QQuickWindow>
#include <QSGImageNode>
#include <QSGTexture>
#include <QtMath>

namespace {

// Holds the texture its image node shows: backends differ in whether an image node that owns its texture
// deletes the old one when given a new one, so the texture's life is kept here, past the node's last use.
class PictureNode : public QSGNode {
public:
    explicit PictureNode(QSGImageNode* image) : m_image(image) { appendChildNode(image); }
    ~PictureNode() override { delete m_image; }  // before the texture it draws

    QSGImageNode* image() const { return m_image; }
    void show(QSGTexture* texture, QSize texels)
    {
        // The image node takes the new texture before reset() deletes the old one, so it is not
        // left pointing at a freed texture.
        m_image->setTexture(texture);
        m_texture.reset(texture);
        m_texels = texels;
    }
    QSize texels() const { return m_texels; }

private:
    QSGImageNode* m_image;
    std::unique_ptr<QSGTexture> m_texture;
    QSize m_texels;
};

}  // namespace

EffectImageItem::EffectImageItem(QQuickItem* parent) : QQuickItem(parent) { setFlag(ItemHasContents, true); }

// A null picture makes updatePaintNode drop the node, so the item draws nothing.
QImage EffectImageItem::renderPicture(QSize) const { return {}; }

void EffectImageItem::invalidatePicture()
{
    m_dirty = true;
    update();
}

void EffectImageItem::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry)
{
    QQuickItem::geometryChange(newGeometry, oldGeometry);
    if (newGeometry.size() != oldGeometry.size())
        invalidatePicture();
}

void EffectImageItem::itemChange(ItemChange change, const ItemChangeData& value)
{
    QQuickItem::itemChange(change, value);
    if (change == ItemDevicePixelRatioHasChanged || change == ItemSceneChange)
        invalidatePicture();
}

QSGNode* EffectImageItem::updatePaintNode(QSGNode* old, UpdatePaintNodeData*)
{
    auto* node = static_cast<PictureNode*>(old);
    const QRectF rect = pictureRect();
    QQuickWindow* w = window();
    if (!w || rect.width() <= 0 || rect.height() <= 0) {
        delete node;
        return nullptr;
    }
    const qreal scale = pictureScale() * w->effectiveDevicePixelRatio();
    // Rounded up and at least 1: 10.2 units at scale 0.5 and pixel ratio 1.5 give 7.65, hence 8
    // texels.
    const QSize texels(qMax(1, qCeil(rect.width() * scale)), qMax(1, qCeil(rect.height() * scale)));
    if (!node) {
        node = new PictureNode(w->createImageNode());
        node->image()->setFiltering(QSGTexture::Linear);
        // A new node has no texture, though the flag may have been cleared for an earlier node.
        m_dirty = true;
    }
    if (m_dirty || node->texels() != texels) {
        const QImage picture = renderPicture(texels);
        if (picture.isNull()) {
            delete node;
            return nullptr;
        }
        node->show(w->createTextureFromImage(picture, QQuickWindow::TextureHasAlphaChannel), texels);
        m_dirty = false;
    }
    // Set even when the picture is kept, since the rectangle can move without changing its size in
    // texels.
    node->image()->setRect(rect);
    return node;
}
