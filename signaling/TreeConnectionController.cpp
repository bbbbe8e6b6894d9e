/*
 * Chooses and holds a Viewer's upstream parent through a state machine. beginSelection opens a
 * probe per candidate, and samples, failures and timeouts finish those probes; evaluateRound then
 * ranks the measurements through selector_ and emits parentChosen. parent-selected, upstream
 * connection and a decoded key frame then carry the state through NegotiatingMedia and
 * WaitingForKeyFrame to Active. Three single-shot timers share the work: roundTimer_ bounds a
 * probing round, mediaTimer_ bounds each step after the choice, and reselectionTimer_ emits
 * reselectionRequested after a failed round or rebuild. Every event names a node and connection
 * id, and one that no longer matches the current round or link is dropped.
 */
#include "signaling/TreeConnectionController.h"

#include "signaling/SignalingConstants.h"

#include <QDateTime>
#include <QUuid>
#include <algorithm>

namespace quor {
namespace {

// A probe succeeds once it holds this many RTT samples; a probe timeout with fewer, but at least
// one, also counts as success.
constexpr int kSamplesPerProbe = 5;

QString relinkNotice() {
    return signaling::kRelinkNotice;
}

// Takes the list by value, so sorting leaves the probe's samples in arrival order. Both callers
// ensure it is not empty. Example: {30,10,20} sorts to {10,20,30}, median 20; {10,20,30,40} gives
// (20+30)/2 = 25.
double median(QList<double> samples) {
    std::sort(samples.begin(), samples.end());
    const qsizetype n = samples.size();
    return n % 2 == 1 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2.0;
}

} // namespace

TreeConnectionController::TreeConnectionController(QObject* parent)
    : TreeConnectionController(Timeouts{}, parent) {}

TreeConnectionController::TreeConnectionController(const Timeouts& timeouts, QObject* parent)
    : QObject(parent)
    , timeouts_(timeouts) {
    // Single-shot, so each start arms one timeout and a restart replaces the pending one.
    for (QTimer* timer : {&roundTimer_, &mediaTimer_, &reselectionTimer_})
        timer->setSingleShot(true);
    connect(&roundTimer_, &QTimer::timeout, this, [this] {
        // The round may already have been evaluated or replaced when this fires. Otherwise
        // evaluateRound runs now and treats every unfinished probe as failed.
        if (state_ != State::ProbingCandidates)
            return;
        log(tr("父节点探测整轮超时，使用已完成的候选结果"));
        evaluateRound();
    });
    connect(&mediaTimer_, &QTimer::timeout, this, &TreeConnectionController::handleMediaTimeout);
    // Emits reselectionReason_ as it stands when the timer fires, so the reason from the latest
    // failRound or rebuild is the one sent.
    connect(&reselectionTimer_, &QTimer::timeout, this,
            [this] { Q_EMIT reselectionRequested(reselectionReason_); });
}

TreeConnectionController::~TreeConnectionController() = default;

void TreeConnectionController::setSelfNodeId(quint64 nodeId) {
    selfNodeId_ = nodeId;
}

void TreeConnectionController::setRoomBitrateKbps(int kbps) {
    // Negative rates are stored as 0.
    roomBitrateKbps_ = std::max(kbps, 0);
}

void TreeConnectionController::setState(State state) {
    if (state == state_)
        return;
    state_ = state;
    Q_EMIT stateChanged(state);
}

void TreeConnectionController::setStatus(const QString& text) {
    if (text == statusMessage_)
        return;
    statusMessage_ = text;
    Q_EMIT statusMessageChanged(text);
}

void TreeConnectionController::log(const QString& text) {
    Q_EMIT logMessage(text);
}

// Matches on the connection id first. A probe with that id but another node id gives null rather
// than a further search, so a report whose node and connection disagree is treated as stale.
CandidateProbe* TreeConnectionController::findProbe(quint64 nodeId, const QString& connectionId) {
    for (CandidateProbe& probe : probes_) {
        if (probe.connectionId == connectionId)
            return probe.nodeId == nodeId ? &probe : nullptr;
    }
    return nullptr;
}

void TreeConnectionController::releaseProbes() {
    std::vector<CandidateProbe> released;
    // Empties probes_ before any signal is emitted, so a slot that re-enters the controller sees
    // no probes. deleteLater is needed because the timer may be the sender of the timeout now
    // being handled.
    released.swap(probes_);
    for (CandidateProbe& probe : released) {
        probe.timer->stop();
        probe.timer->deleteLater();
        // finishProbeFailed already emitted probeReleased for a failed probe, so such probes are
        // not released twice.
        if (!probe.hasFailed())
            Q_EMIT probeReleased(probe.nodeId, probe.connectionId);
    }
}

void TreeConnectionController::releaseUpstream() {
    if (upstreamConnectionId_.isEmpty())
        return;
    // The id is cleared before the signal, so a re-entrant call finds no upstream and each link is
    // released once.
    const QString old = std::exchange(upstreamConnectionId_, QString());
    Q_EMIT upstreamReleased(old);
}

// Leaves the state to the caller, which sets Reconnecting first.
void TreeConnectionController::failRound(const QString& reselectionReason) {
    Q_EMIT selectionFailed(selectionId_);
    reselectionReason_ = reselectionReason;
    reselectionTimer_.start(timeouts_.reselectionMs);
}

// Unlike reset, this ends in Reconnecting and schedules reselectionRequested with the reason after
// reselectionMs.
void TreeConnectionController::rebuild(const QString& reason) {
    roundTimer_.stop();
    mediaTimer_.stop();
    releaseProbes();
    releaseUpstream();
    selectionId_.clear();
    upstreamParent_.reset();
    chosenParent_.reset();
    setState(State::Reconnecting);
    setStatus(relinkNotice());
    log(tr("链路需要重建：%1").arg(reason));
    reselectionReason_ = reason;
    reselectionTimer_.start(timeouts_.reselectionMs);
}

void TreeConnectionController::beginSelection(QString selectionId, QList<quor::ParentCandidate> candidates) {
    // An empty id returns before anything is torn down, so the current round or link carries on.
    if (selectionId.isEmpty()) {
        log(tr("忽略缺少 selectionId 的父节点候选集合"));
        return;
    }
    roundTimer_.stop();
    mediaTimer_.stop();
    // A pending reselection is cancelled because this round supersedes it.
    reselectionTimer_.stop();
    releaseProbes();
    releaseUpstream();
    upstreamParent_.reset();
    chosenParent_.reset();
    selectionId_ = selectionId;

    // With no candidates, selectionFailed is emitted with this selection id and reselection is
    // scheduled as "no-candidate".
    if (candidates.isEmpty()) {
        log(tr("选择轮 %1 没有可用父节点候选").arg(selectionId));
        setState(State::Reconnecting);
        setStatus(relinkNotice());
        failRound(QStringLiteral("no-candidate"));
        return;
    }
    // Probes start in ascending node id order; the stable sort keeps duplicates in their given
    // order.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const ParentCandidate& a, const ParentCandidate& b) { return a.nodeId < b.nodeId; });
    setState(State::ProbingCandidates);
    setStatus(relinkNotice());
    // A probe that fails while it is being requested must not end the round before the later candidates
    // have their probes, so completion is only tested once every probe exists.
    startingProbes_ = true;
    for (const ParentCandidate& candidate : candidates) {
        // The node never probes itself.
        if (selfNodeId_ && candidate.nodeId == *selfNodeId_)
            continue;
        startProbe(candidate);
        if (state_ != State::ProbingCandidates || selectionId_ != selectionId)
            break; // a report from inside probeRequested ended or replaced this round
    }
    startingProbes_ = false;
    if (state_ != State::ProbingCandidates || selectionId_ != selectionId)
        return;
    // Reached when every candidate was this node itself; the relink status was already set above.
    if (probes_.empty()) {
        setState(State::Reconnecting);
        failRound(QStringLiteral("no-candidate"));
        return;
    }
    // The round timer starts only once every probe exists. The check covers probes that all
    // finished synchronously inside probeRequested.
    roundTimer_.start(timeouts_.roundMs);
    completeRoundIfDone();
}

void TreeConnectionController::startProbe(const ParentCandidate& candidate) {
    CandidateProbe probe;
    probe.nodeId = candidate.nodeId;
    // A fresh id per probe keeps late reports from an older probe of the same node from matching.
    probe.connectionId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    probe.depth = candidate.depth;
    probe.displayName = candidate.displayName;
    probe.timer = new QTimer(this);
    probe.timer->setSingleShot(true);
    const QString connectionId = probe.connectionId;
    // Captures the id, not the probe, since probes_ may reallocate as probes are added.
    connect(probe.timer, &QTimer::timeout, this, [this, connectionId] { handleProbeTimeout(connectionId); });
    // The probe and its timer exist before probeRequested is emitted, so a synchronous report
    // finds them.
    probes_.push_back(probe);
    log(tr("开始探测候选父节点 %1（%2）").arg(candidate.nodeId).arg(connectionId));
    probe.timer->start(timeouts_.probeMs);
    Q_EMIT probeRequested(candidate.nodeId, connectionId);
}

void TreeConnectionController::finishProbeSucceeded(CandidateProbe& probe) {
    probe.finished = true;
    // Only reached with at least one sample, which median needs.
    probe.medianRttMs = median(probe.rttSamplesMs);
    probe.timer->stop();
    log(tr("候选父节点 %1 探测成功：中位 RTT %2 ms（%3 个样本）")
            .arg(probe.nodeId)
            .arg(*probe.medianRttMs, 0, 'f', 1)
            .arg(probe.rttSamplesMs.size()));
}

void TreeConnectionController::finishProbeFailed(CandidateProbe& probe, const QString& reason) {
    probe.finished = true;
    probe.medianRttMs.reset();
    probe.timer->stop();
    log(tr("候选父节点 %1 探测失败：%2").arg(probe.nodeId).arg(reason));
    Q_EMIT probeReleased(probe.nodeId, probe.connectionId);
}

void TreeConnectionController::handleProbeSample(qulonglong nodeId, QString connectionId, double rttMs) {
    // Negative RTTs are dropped without a log.
    if (state_ != State::ProbingCandidates || rttMs < 0)
        return;
    CandidateProbe* probe = findProbe(nodeId, connectionId);
    if (!probe || probe->finished) {
        log(tr("丢弃过期 probe 采样：节点 %1（%2）").arg(nodeId).arg(connectionId));
        return;
    }
    probe->rttSamplesMs.append(rttMs);
    // Each sample restarts the probe timer, so probeMs bounds the gap between samples rather than
    // the whole probe.
    probe->timer->start(timeouts_.probeMs);
    if (probe->rttSamplesMs.size() >= kSamplesPerProbe) {
        finishProbeSucceeded(*probe);
        completeRoundIfDone();
    }
}

void TreeConnectionController::handleProbeFailed(qulonglong nodeId, QString connectionId, QString reason) {
    if (state_ != State::ProbingCandidates)
        return;
    CandidateProbe* probe = findProbe(nodeId, connectionId);
    if (!probe || probe->finished)
        return;
    finishProbeFailed(*probe, reason);
    completeRoundIfDone();
}

void TreeConnectionController::handleProbePathVector(qulonglong nodeId, QString connectionId,
                                                     quor::PathVector vector) {
    if (state_ != State::ProbingCandidates)
        return;
    CandidateProbe* probe = findProbe(nodeId, connectionId);
    // Kept only if it names the probed node at the candidate's depth. A finished probe still
    // accepts it, and it is used if the round is not yet evaluated.
    if (!probe || vector.nodeId != nodeId || vector.depth != probe->depth) {
        log(tr("丢弃候选父节点 %1 的无效路径向量").arg(nodeId));
        return;
    }
    probe->pathVector = vector;
    probe->hasPathVector = true;
}

void TreeConnectionController::handleProbeTimeout(const QString& connectionId) {
    // Looks up by connection id alone, because the timer knows nothing else.
    const auto it = std::find_if(probes_.begin(), probes_.end(),
                                 [&](const CandidateProbe& p) { return p.connectionId == connectionId; });
    if (it == probes_.end() || it->finished)
        return;
    // Example: three samples {12,15,40} end the probe as a success with median 15.
    if (it->rttSamplesMs.isEmpty())
        finishProbeFailed(*it, QStringLiteral("probe-timeout"));
    else
        finishProbeSucceeded(*it);
    completeRoundIfDone();
}

void TreeConnectionController::completeRoundIfDone() {
    // Returns while beginSelection is still creating probes, so an early failure cannot end the
    // round.
    if (startingProbes_ || state_ != State::ProbingCandidates)
        return;
    if (std::all_of(probes_.begin(), probes_.end(), [](const CandidateProbe& p) { return p.finished; }))
        evaluateRound();
}

void TreeConnectionController::evaluateRound() {
    roundTimer_.stop();
    QList<CandidateMeasurement> measurements;
    for (const CandidateProbe& probe : probes_) {
        CandidateMeasurement m;
        m.nodeId = probe.nodeId;
        m.depth = probe.depth;
        m.displayName = probe.displayName;
        m.pathVector = probe.pathVector;
        m.hasPathVector = probe.hasPathVector;
        // An unfinished probe counts as failed, whatever samples it holds.
        m.medianRttMs = probe.medianRttMs.value_or(-1.0);
        measurements.append(m);
    }
    SelectionContext context;
    context.roomBitrateKbps = roomBitrateKbps_;
    context.nowMs = QDateTime::currentMSecsSinceEpoch();
    // Without a known own id, the selector gets SelectionContext::kUnknownNode.
    context.selfNodeId = selfNodeId_.value_or(SelectionContext::kUnknownNode);

    const QList<CandidateEvaluation> ranked = selector_.rankCandidates(measurements, context);
    for (const CandidateEvaluation& e : ranked) {
        log(tr("候选父节点 %1：得分 %2，预估延迟 %3 ms，预估损伤 %4%，%5")
                .arg(e.nodeId)
                .arg(e.score, 0, 'f', 4)
                .arg(e.estimatedLatencyMs, 0, 'f', 1)
                .arg(e.estimatedImpairment * 100.0, 0, 'f', 2)
                .arg(e.eligible ? tr("可用") : tr("过滤：%1").arg(e.rejectReason)));
    }
    std::optional<CandidateEvaluation> choice;
    const auto eligible =
        std::find_if(ranked.begin(), ranked.end(), [](const CandidateEvaluation& e) { return e.eligible; });
    // The first eligible entry in ranked order wins; with none eligible, the selector's
    // best-effort pick is used.
    const bool bestEffort = eligible == ranked.end();
    if (!bestEffort)
        choice = *eligible;
    else
        choice = selector_.bestEffortCandidate(measurements, context);

    // No pick at all ends the round as "probe-failed".
    if (!choice) {
        releaseProbes();
        setState(State::Reconnecting);
        setStatus(relinkNotice());
        log(tr("选择轮 %1 全部候选探测失败").arg(selectionId_));
        failRound(QStringLiteral("probe-failed"));
        return;
    }
    // Stays -1 if the chosen node's probe failed.
    double rttMs = -1;
    for (const CandidateProbe& probe : probes_) {
        if (probe.nodeId == choice->nodeId) {
            rttMs = probe.medianRttMs.value_or(-1.0);
            break;
        }
    }
    chosenParent_ = choice->nodeId;
    // Every probe that did not fail is released, the chosen parent's too; only its node id is
    // kept.
    releaseProbes();
    setState(State::SelectingParent);
    log(tr("选择父节点 %1，中位 RTT %2 ms，端到端得分 %3%4")
            .arg(choice->nodeId)
            .arg(rttMs, 0, 'f', 1)
            .arg(choice->score, 0, 'f', 4)
            .arg(bestEffort ? tr("（所有候选均受限，使用尽力选择）") : QString()));
    Q_EMIT parentChosen(selectionId_, choice->nodeId, rttMs);
    // Bounds the wait for the server's parent-selected.
    mediaTimer_.start(timeouts_.negotiationMs);
}

void TreeConnectionController::handleParentSelected(qulonglong parentNodeId, qulonglong childNodeId,
                                                    QString connectionId) {
    if (connectionId.isEmpty() || state_ != State::SelectingParent) {
        log(tr("当前状态不接受 parent-selected，已忽略"));
        return;
    }
    // The child id is checked only once this node knows its own id.
    if (selfNodeId_ && *selfNodeId_ != childNodeId) {
        log(tr("丢弃指向其他节点 %1 的 parent-selected").arg(childNodeId));
        return;
    }
    // A parent-selected from an earlier choice is dropped.
    if (!chosenParent_ || *chosenParent_ != parentNodeId) {
        log(tr("丢弃过期 parent-selected：父节点 %1 与本轮选择不一致").arg(parentNodeId));
        return;
    }
    upstreamParent_ = parentNodeId;
    upstreamConnectionId_ = connectionId;
    setState(State::NegotiatingMedia);
    Q_EMIT upstreamRequested(parentNodeId, connectionId);
    // The same timer now bounds media negotiation.
    mediaTimer_.start(timeouts_.negotiationMs);
}

void TreeConnectionController::handleUpstreamConnected(QString connectionId) {
    if (connectionId.isEmpty() || connectionId != upstreamConnectionId_ ||
        state_ != State::NegotiatingMedia) {
        log(tr("丢弃过期上行连接事件：%1").arg(connectionId));
        return;
    }
    setState(State::WaitingForKeyFrame);
    // Now bounds the wait for the first decoded key frame.
    mediaTimer_.start(timeouts_.keyFrameMs);
}

void TreeConnectionController::handleKeyFrameDecoded(QString connectionId) {
    if (connectionId.isEmpty() || connectionId != upstreamConnectionId_ ||
        state_ != State::WaitingForKeyFrame)
        return;
    mediaTimer_.stop();
    setState(State::Active);
    // Stale key-frame events are dropped silently; reaching Active clears the relink status.
    setStatus(QString());
}

void TreeConnectionController::handleUpstreamFailed(QString connectionId, QString reason) {
    // Not gated on state: any failure of the current upstream link rebuilds.
    if (connectionId.isEmpty() || connectionId != upstreamConnectionId_) {
        log(tr("丢弃过期上行失败事件：%1").arg(connectionId));
        return;
    }
    // The server is told only when a parent had been confirmed for this link.
    if (upstreamParent_)
        Q_EMIT linkFailureReported(connectionId, *upstreamParent_, reason);
    rebuild(reason);
}

void TreeConnectionController::handleMediaTimeout() {
    QString reason;
    if (state_ == State::SelectingParent || state_ == State::NegotiatingMedia)
        reason = QStringLiteral("media-negotiation-timeout");
    else if (state_ == State::WaitingForKeyFrame)
        reason = QStringLiteral("keyframe-timeout");
    else
        return;
    // In SelectingParent there is no upstream link yet, so only the rebuild happens.
    if (!upstreamConnectionId_.isEmpty() && upstreamParent_)
        Q_EMIT linkFailureReported(upstreamConnectionId_, *upstreamParent_, reason);
    rebuild(reason);
}

void TreeConnectionController::handleReconnectRequired(QString reason) {
    // An empty reason falls back to the message type.
    rebuild(reason.isEmpty() ? QStringLiteral("reconnect-required") : reason);
}

// Returns to Idle with every timer stopped, so no reselectionRequested follows, unlike rebuild.
void TreeConnectionController::reset() {
    roundTimer_.stop();
    mediaTimer_.stop();
    reselectionTimer_.stop();
    releaseProbes();
    releaseUpstream();
    selectionId_.clear();
    upstreamParent_.reset();
    chosenParent_.reset();
    reselectionReason_.clear();
    setStatus(QString());
    setState(State::Idle);
}

} // namespace quor
