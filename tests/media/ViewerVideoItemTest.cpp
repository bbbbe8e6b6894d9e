/*
 * Tests the video item in four ways: the static fit rectangle against worked cases, change
 * signalling for repeated and null frames, real rendering in a shown window, and storage of a
 * frame while the item has no window. ProbeItem wraps the paint-node update and logs the texture
 * and rectangle that each render pass leaves on the node. After each grabWindow, a test reads the
 * last entries to see whether a resize reused the uploaded texture and whether clearing the frame
 * removed it.
 */
#include "media/ViewerVideoItem.h"

#include <QQuickWindow>
#include <QSGSimpleTextureNode>
#include <QSignalSpy>
#include <QTest>

using quor::ViewerVideoItem;

namespace {

// Records which texture each paint pass left on the node, to see when a picture is uploaded.
class ProbeItem : public ViewerVideoItem {
public:
    QList<QSGTexture*> textures;
    QList<QRectF> rects;

protected:
    // The base class runs first, so the logged values are exactly what it left; the static_cast
    // assumes the node is a QSGSimpleTextureNode or null, and a null node is logged as nullptr
    // with an empty rect.
    QSGNode* updatePaintNode(QSGNode* oldNode, UpdatePaintNodeData* data) override {
        QSGNode* node = ViewerVideoItem::updatePaintNode(oldNode, data);
        auto* textureNode = static_cast<QSGSimpleTextureNode*>(node);
        textures.append(textureNode ? textureNode->texture() : nullptr);
        rects.append(textureNode ? textureNode->rect() : QRectF());
        return node;
    }
};

QImage solid(int width, int height, QRgb colour) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

} // namespace

class TestViewerVideoItem : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void fitsPictureKeepingAspect_data() {
        QTest::addColumn<QSizeF>("image");
        QTest::addColumn<QRectF>("bounds");
        QTest::addColumn<QRectF>("expected");
        // Worked case: 1920x1080 into 1000x1000 scales by 1000/1920, giving a height of 562.5 and
        // a top offset of (1000 - 562.5) / 2 = 218.75.
        QTest::newRow("landscape in square")
            << QSizeF(1920, 1080) << QRectF(0, 0, 1000, 1000) << QRectF(0, 218.75, 1000, 562.5);
        QTest::newRow("portrait in landscape")
            << QSizeF(1080, 1920) << QRectF(0, 0, 1920, 1080) << QRectF(656.25, 0, 607.5, 1080);
        QTest::newRow("exact fit") << QSizeF(640, 360) << QRectF(0, 0, 1280, 720) << QRectF(0, 0, 1280, 720);
        // The bounds' origin is kept: 100x100 into 200x100 scales by 1 and is centred horizontally
        // at 10 + (200 - 100) / 2 = 60.
        QTest::newRow("offset bounds")
            << QSizeF(100, 100) << QRectF(10, 20, 200, 100) << QRectF(60, 20, 100, 100);
    }

    void fitsPictureKeepingAspect() {
        QFETCH(QSizeF, image);
        QFETCH(QRectF, bounds);
        QFETCH(QRectF, expected);
        QCOMPARE(ViewerVideoItem::fittedRect(image, bounds), expected);
    }

    void sameImageSignalsOnce() {
        ViewerVideoItem item;
        QSignalSpy changed(&item, &ViewerVideoItem::frameChanged);
        const QImage image = solid(4, 4, qRgb(1, 2, 3));
        item.setFrame(image);
        // Setting the same image again must not emit; replacing it with a null image counts as a
        // change.
        item.setFrame(image);
        QCOMPARE(changed.size(), 1);
        item.setFrame(QImage());
        QCOMPARE(changed.size(), 2);
        QVERIFY(item.frame().isNull());
    }

    void drawsFittedPictureAndUploadsOnce() {
        QQuickWindow window;
        window.resize(400, 400);
        window.setColor(Qt::black);
        ProbeItem probe; // destroyed before the window
        ProbeItem* item = &probe;
        item->setParentItem(window.contentItem());
        item->setSize(QSizeF(400, 400));
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        item->setFrame(solid(200, 100, qRgb(255, 0, 0)));
        // grabWindow renders a frame, which runs updatePaintNode and appends to the probe's lists.
        QImage shot = window.grabWindow();
        // 200x100 in 400x400 fills the middle band from y 100 to 300.
        QCOMPARE(shot.pixelColor(200, 200), QColor(255, 0, 0));
        QCOMPARE(shot.pixelColor(200, 50), QColor(0, 0, 0));
        QCOMPARE(shot.pixelColor(200, 350), QColor(0, 0, 0));
        QVERIFY(!item->textures.isEmpty() && item->textures.last() != nullptr);
        QSGTexture* uploaded = item->textures.last();

        // 200x100 into 200x400 keeps scale 1 and centres vertically at (400 - 100) / 2 = 150,
        // hence the expected rect (0, 150, 200, 100).
        item->setSize(QSizeF(200, 400));
        shot = window.grabWindow();
        QCOMPARE(item->textures.last(), uploaded); // a resize reuses the texture
        QCOMPARE(item->rects.last(), QRectF(0, 150, 200, 100));

        item->setFrame(QImage());
        shot = window.grabWindow();
        QCOMPARE(item->textures.last(), nullptr);
        QCOMPARE(shot.pixelColor(100, 200), QColor(0, 0, 0));
    }

    void itemOutsideWindowDrawsNothing() {
        ViewerVideoItem item;
        item.setFrame(solid(4, 4, qRgb(9, 9, 9)));
        // With no window no paint pass can run, yet the frame is still stored.
        QVERIFY(!item.window());
        QCOMPARE(item.frame().size(), QSize(4, 4));
    }
};

QTEST_MAIN(TestViewerVideoItem)
#include "ViewerVideoItemTest.moc"
