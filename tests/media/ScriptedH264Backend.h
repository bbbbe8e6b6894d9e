#pragma once

#include "media/H264EncoderBackend.h"

#include <functional>
#include <memory>

namespace quor::test {

// An encoder backend that fails where a test tells it to: at open, or at a given encode call. Until then
// it encodes for real with libx264, or hands out scripted packets (the forms hardware encoders produce
// that libx264 never does). Used only to inject faults.
class ScriptedH264Backend final : public H264EncoderBackend {
public:
    struct Calls {
        int created = 0;
        int opened = 0;
        int encodes = 0;
    };
    struct Script {
        H264BackendInfo info;
        QString openError;     // non-empty: `open` fails with this text
        int failEncodeAt = -1; // 0-based encode call from which every call fails
        QString encodeError = QStringLiteral("注入的编码失败");
        // When set, the packets of each encode call instead of libx264's output.
        std::function<std::vector<H264Packet>(int call, qint64 pts)> packets;
        QByteArray sequenceHeader;
        std::shared_ptr<Calls> calls = std::make_shared<Calls>();
    };

    explicit ScriptedH264Backend(Script script);
    ~ScriptedH264Backend() override;

    // A factory that makes a new backend with this script for every call.
    static H264BackendFactory factory(Script script);

    H264BackendInfo info() const override { return script_.info; }
    bool open(const H264EncoderSettings& settings, QStringList& logLines, QString& error) override;
    bool encode(const QByteArray& nv12, qint64 pts, bool forceKeyFrame, std::vector<H264Packet>& out,
                QString& error) override;
    QByteArray sequenceHeader() const override;

private:
    Script script_;
    std::unique_ptr<H264EncoderBackend> real_;
};

} // namespace quor::test
