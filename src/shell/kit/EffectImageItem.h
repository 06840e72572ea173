#pragma once

#include <QImage>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

// The base of the kit's soft effects (glows, the title shimmer): an item that shows one picture computed
// on the CPU and drawn as a texture. A texture draws under every scene graph backend, the software one
// included (where a ShaderEffect draws nothing, and where the offscreen client and its pictures render),
// and needs neither a shader compiler nor a graphical-effects plugin in the process. The picture is made
// again only when a property it depends on, its size or the screen's pixel ratio changes.
class EffectImageItem : public QQuickItem {
    Q_OBJECT
    QML_ANONYMOUS
public:
    explicit EffectImageItem(QQuickItem* parent = nullptr);

protected:
    // Where the picture lies, in the item's coordinates; it may reach beyond the item (a glow does).
    virtual QRectF pictureRect() const { return boundingRect(); }
    // Texels per item unit before the pixel ratio: a smooth picture can do with fewer than one.
    virtual qreal pictureScale() const { return 1.0; }
    // The picture at that size in texels, premultiplied ARGB.
    virtual QImage renderPicture(QSize texels) const;

    // For a property the picture depends on.
    void invalidatePicture();

    QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData* data) override;
    void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;
    void itemChange(ItemChange change, const ItemChangeData& value) override;

private:
    bool m_dirty = true;
};
