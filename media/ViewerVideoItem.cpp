/*
 * Holds the latest decoded picture and draws it through one texture node. setFrame ignores a
 * picture whose cache key matches the current one and otherwise asks for a repaint.
 * updatePaintNode uploads a texture only when the node's stored key differs from the picture's,
 * and recomputes the fitted rectangle on every sync.
 */
#include "media/ViewerVideoItem.h"

#include <QQuickWindow>
#include <QSGSimpleTextureNode>
#include <QSGTexture>

namespace quor {
namespace {

// Remembers which picture its texture was made from, so an unchanged picture is not uploaded again.
class VideoTextureNode : public QSGSimpleTextureNode {
public:
    ~VideoTextureNode() override = default;
    // Cache key of the picture the node's texture came from; 0 until a texture has been made.
    qint64 imageKey = 0;
};

} // namespace

ViewerVideoItem::ViewerVideoItem(QQuickItem* parent)
    : QQuickItem(parent) {
    // Without this flag the scene graph never calls updatePaintNode for this item.
    setFlag(ItemHasContents, true);
}

ViewerVideoItem::~ViewerVideoItem() = default;

void ViewerVideoItem::setFrame(const QImage& image) {
    // Assigning the same picture, or a shared copy of it, changes nothing: no signal and no
    // repaint.
    if (image.cacheKey() == frame_.cacheKey())
        return;
    frame_ = image;
    Q_EMIT frameChanged();
    update();
}

QRectF ViewerVideoItem::fittedRect(const QSizeF& imageSize, const QRectF& bounds) {
    // Example: a 1920x1080 picture in bounds (0,0,800,800) scales to 800x450 and is centred at
    // (400,400), giving the rectangle (0,175,800,450).
    const QSizeF size = imageSize.scaled(bounds.size(), Qt::KeepAspectRatio);
    const QPointF centre = bounds.center();
    return {centre.x() - size.width() / 2, centre.y() - size.height() / 2, size.width(), size.height()};
}

QSGNode* ViewerVideoItem::updatePaintNode(QSGNode* oldNode, UpdatePaintNodeData*) {
    auto* node = static_cast<VideoTextureNode*>(oldNode);
    if (!node) {
        node = new VideoTextureNode;
        // The node owns its texture, so destroying the node also frees the texture.
        node->setOwnsTexture(true);
        node->setFiltering(QSGTexture::Linear);
    }
    const QRectF bounds = boundingRect();
    // With no picture or no window the node is dropped; a later picture builds a fresh one.
    if (frame_.isNull() || !window()) {
        delete node;
        return nullptr;
    }
    if (frame_.cacheKey() != node->imageKey) {
        QSGTexture* texture = window()->createTextureFromImage(frame_);
        // If the upload fails, the previous texture stays on screen. imageKey is left unchanged,
        // so the next sync tries again.
        if (!texture) {
            if (node->texture())
                return node;
            delete node;
            return nullptr;
        }
        node->setTexture(texture);
        node->imageKey = frame_.cacheKey();
    }
    // Recomputed on every sync, so resizing only moves the rectangle and needs no new upload.
    node->setRect(fittedRect(frame_.size(), bounds));
    return node;
}

} // namespace quor
