#pragma once

#include "signaling/CandidateProbe.h"
#include "signaling/ParentCandidate.h"
#include "signaling/ParentSelector.h"
#include "signaling/PathVector.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <optional>
#include <vector>

namespace quor {

// A Viewer's parent selection: probes every candidate the server offers, ranks them, announces the
// choice, and supervises the upstream link from the server's confirmation to its first key frame. It
// opens no connection itself: it asks by signals and learns the outcome through its slots. Every
// failure ends in one rebuild that releases everything and waits for the next selection.
// Lives on the main thread; every slot is called there.
class TreeConnectionController : public QObject {
    Q_OBJECT
public:
    enum class State {
        Idle,
        ProbingCandidates,
        SelectingParent,
        NegotiatingMedia,
        WaitingForKeyFrame,
        Active,
        Reconnecting
    };
    Q_ENUM(State)

    // Durations in milliseconds, fixed for the controller's life.
    struct Timeouts {
        int probeMs = 3000;        // per probe, from its start and from each sample
        int roundMs = 8000;        // the whole probe round
        int negotiationMs = 15000; // from the choice, and again from the confirmation, to a connected peer
        int keyFrameMs = 10000;    // from the connected peer to its first key frame
        int reselectionMs = 1000;  // from a rebuild to reselectionRequested
    };

    explicit TreeConnectionController(QObject* parent = nullptr);
    explicit TreeConnectionController(const Timeouts& timeouts, QObject* parent = nullptr);
    ~TreeConnectionController() override;

    State state() const { return state_; }
    std::optional<quint64> selectedParent() const { return upstreamParent_; }
    QString upstreamConnectionId() const { return upstreamConnectionId_; }
    QString selectionId() const { return selectionId_; }
    void setSelfNodeId(quint64 nodeId);
    void setRoomBitrateKbps(int kbps);
    void reset();

Q_SIGNALS:
    void stateChanged(quor::TreeConnectionController::State state);
    void statusMessageChanged(QString message);
    void probeRequested(qulonglong nodeId, QString connectionId);
    void probeReleased(qulonglong nodeId, QString connectionId);
    void parentChosen(QString selectionId, qulonglong parentNodeId, double rttMs);
    void upstreamRequested(qulonglong parentNodeId, QString connectionId);
    void upstreamReleased(QString connectionId);
    void linkFailureReported(QString connectionId, qulonglong parentNodeId, QString reason);
    void reselectionRequested(QString reason);
    void selectionFailed(QString selectionId);
    void logMessage(QString message);

public Q_SLOTS:
    void beginSelection(QString selectionId, QList<quor::ParentCandidate> candidates);
    void handleProbeSample(qulonglong nodeId, QString connectionId, double rttMs);
    void handleProbeFailed(qulonglong nodeId, QString connectionId, QString reason);
    void handleProbePathVector(qulonglong nodeId, QString connectionId, quor::PathVector vector);
    void handleParentSelected(qulonglong parentNodeId, qulonglong childNodeId, QString connectionId);
    void handleUpstreamConnected(QString connectionId);
    void handleKeyFrameDecoded(QString connectionId);
    void handleUpstreamFailed(QString connectionId, QString reason);
    void handleReconnectRequired(QString reason);

private:
    void setState(State state);
    void setStatus(const QString& text);
    void log(const QString& text);
    CandidateProbe* findProbe(quint64 nodeId, const QString& connectionId);
    void startProbe(const ParentCandidate& candidate);
    void finishProbeSucceeded(CandidateProbe& probe);
    void finishProbeFailed(CandidateProbe& probe, const QString& reason);
    void handleProbeTimeout(const QString& connectionId);
    void completeRoundIfDone();
    void evaluateRound();
    void releaseProbes();
    void releaseUpstream();
    void failRound(const QString& reselectionReason);
    void rebuild(const QString& reason);
    void handleMediaTimeout();

    const Timeouts timeouts_;
    const ParentSelector selector_;
    std::vector<CandidateProbe> probes_; // the current round's probes, in the order they were started
    bool startingProbes_ = false;        // a round is not complete before all of its probes exist
    int roomBitrateKbps_ = 0;
    QTimer roundTimer_;
    QTimer mediaTimer_;
    QTimer reselectionTimer_;
    QString selectionId_;
    QString upstreamConnectionId_;
    QString statusMessage_;
    QString reselectionReason_;
    std::optional<quint64> upstreamParent_;
    std::optional<quint64> chosenParent_;
    std::optional<quint64> selfNodeId_;
    State state_ = State::Idle;
};

} // namespace quor
