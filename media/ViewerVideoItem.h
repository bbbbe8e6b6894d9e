#pragma once

#include <QImage>
#include <QQuickItem>
#include <QRectF>
#include <QtQml/qqmlregistration.h>

namespace quor {

// Draws the latest decoded picture as one textured rectangle, fitted into the item with its aspect
// ratio kept and centred. A picture is uploaded once, recognised by its cache key; resizing the item
// only moves the rectangle. Lives on the main thread; the scene graph reads `frame` during its
// synchronisation, while the main thread waits.
class ViewerVideoItem : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QImage frame READ frame WRITE setFrame NOTIFY frameChanged)
public:
    explicit ViewerVideoItem(QQuickItem* parent = nullptr);
    ~ViewerVideoItem() override;

    QImage frame() const { return frame_; }
    void setFrame(const QImage& image);

    // The rectangle a picture of `imageSize` takes inside `bounds`: the largest that fits, centred.
    static QRectF fittedRect(const QSizeF& imageSize, const QRectF& bounds);

Q_SIGNALS:
    void frameChanged();

protected:
    QSGNode* updatePaintNode(QSGNode* oldNode, UpdatePaintNodeData* data) override;

private:
    QImage frame_;
};

} // namespace quor
