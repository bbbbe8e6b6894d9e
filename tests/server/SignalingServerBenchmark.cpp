// How much the signaling server holds and how fast it forwards on this machine, over loopback.
// The server runs on a thread of its own, as in the real program; the clients share the main thread.
//   BM_RoomsHeld/rooms/viewers: time to bring rooms x viewers into their rooms one after another, then
//   check they are all held; counters say how many. QUOR_BENCH_ROOMS=200x16 adds a larger point.
//   BM_PeerSignalRoundTrip/pairs: every pair (a Viewer under its Host, each pair its own room) bounces a
//   "peer-signal" through the server at once; time per round, and forwarded messages per second.
#include "server/SignalingServer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>
#include <QWebSocket>
#include <benchmark/benchmark.h>
#include <functional>
#include <memory>
#include <vector>

namespace {

quor::SignalingServerOptions benchmarkOptions() {
    quor::SignalingServerOptions options;
    options.plain = true;
    options.maxRooms = 100000;
    options.maxNodesPerRoom = 1000;
    options.hostFanOut = 1000;
    options.maxMessagesPerSecond = 1000000;
    return options;
}

// The server on its own thread with its own event loop, so its figures do not include the clients' polling.
class ServerThread {
public:
    // The anchor must be moved before the thread starts taking work, so that every blocking
    // invocation lands on the server thread. The server is built there too, so its sockets belong
    // to that thread's event loop. Port 0 lets the system pick a free port. port_ stays 0 when
    // listen fails, and callers check for that.
    ServerThread() {
        anchor_.moveToThread(&thread_); // invocations on the anchor run on the server's thread
        thread_.start();
        runOnServerThread([this] {
            server_ = new quor::SignalingServer(benchmarkOptions());
            if (server_->listen(QHostAddress::LocalHost, 0, nullptr)) {
                port_ = server_->serverPort();
            }
        });
    }
    // The server is deleted on its own thread while that thread's loop still runs. A blocking
    // queued call made after quit() would never be served and would hang the caller.
    ~ServerThread() {
        runOnServerThread([this] { delete server_; });
        thread_.quit();
        thread_.wait();
    }
    quint16 port() const { return port_; }
    // The blocking call returns only after the lambda has written count, so reading count
    // afterwards is ordered after the server-side read.
    qsizetype roomCount() {
        qsizetype count = 0;
        runOnServerThread([this, &count] { count = server_->roomCodes().size(); });
        return count;
    }

private:
    // The caller's thread sleeps until the server thread has run work. Calling this from the
    // server thread itself would deadlock under BlockingQueuedConnection.
    void runOnServerThread(const std::function<void()>& work) {
        QMetaObject::invokeMethod(&anchor_, work, Qt::BlockingQueuedConnection);
    }

    QThread thread_;
    // The anchor exists only as a context object that lives on the server thread, so invokeMethod
    // knows where to run the work.
    QObject anchor_;
    // This is created and deleted only on the server thread, through runOnServerThread.
    quor::SignalingServer* server_ = nullptr;
    quint16 port_ = 0;
};

// The main thread's events are pumped in 5 ms slices, and done is tested before the deadline. A
// condition that already holds returns true even with a zero timeout; otherwise the result is
// false once timeoutMs has passed.
bool spinUntil(const std::function<bool()>& done, int timeoutMs = 30000) {
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

QString compact(const QJsonObject& object) {
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// A client that keeps only the last message it received and counts them.
struct Client {
    // The socket is driven by the main thread's event loop, which runs only inside spinUntil.
    QWebSocket socket;
    QJsonObject last;
    int received = 0;
    // This runs after last and received have been updated, so it sees the message just counted.
    std::function<void(const QJsonObject&)> onMessage;

    Client() {
        // The socket is the context object, so the connection ends with the socket. Text that is
        // not valid JSON still counts, and it leaves last as an empty object.
        QObject::connect(&socket, &QWebSocket::textMessageReceived, &socket, [this](const QString& text) {
            last = QJsonDocument::fromJson(text.toUtf8()).object();
            ++received;
            if (onMessage) {
                onMessage(last);
            }
        });
    }
    bool open(quint16 port) {
        socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/signaling").arg(port)));
        return spinUntil([this] { return socket.state() == QAbstractSocket::ConnectedState; });
    }
    // This succeeds on the first message of any type that arrives after the send, so last holds
    // whatever came back first, not necessarily the reply to this message.
    bool request(const QJsonObject& message) {
        const int before = received;
        socket.sendTextMessage(compact(message));
        return spinUntil([this, before] { return received > before; });
    }
};

// Every message carries protocol 4.
QJsonObject message(const char* type) {
    return {{QStringLiteral("type"), QLatin1String(type)}, {QStringLiteral("protocol"), 4}};
}

QJsonObject createRoom() {
    QJsonObject m = message("create-room");
    m.insert(QStringLiteral("role"), QStringLiteral("host"));
    m.insert(QStringLiteral("requestedQuality"), QStringLiteral("720p30"));
    m.insert(QStringLiteral("requestedBitrateKbps"), 4000);
    return m;
}

QJsonObject joinRoom(const QString& code) {
    QJsonObject m = message("join-room");
    m.insert(QStringLiteral("role"), QStringLiteral("viewer"));
    m.insert(QStringLiteral("roomCode"), code);
    m.insert(QStringLiteral("hello"), QJsonObject());
    return m;
}

// Revision 0 is always sent: unlike SignalingTestClient::stamped, this client tracks no
// topologyRevision.
QJsonObject stamped(const char* type, const QString& code) {
    QJsonObject m = message(type);
    m.insert(QStringLiteral("roomCode"), code);
    m.insert(QStringLiteral("topologyRevision"), 0);
    return m;
}

// Each iteration builds a fresh server with the clock paused. It then times the clients opening
// and creating or joining one after another, each waiting for a reply, and finally checks the room
// count and tears down with the clock paused. Example: 10 rooms x 8 viewers times 90 connections
// and requests per iteration.
void BM_RoomsHeld(benchmark::State& state) {
    const int rooms = static_cast<int>(state.range(0));
    const int viewers = static_cast<int>(state.range(1));
    for (auto _ : state) {
        state.PauseTiming();
        auto server = std::make_unique<ServerThread>();
        if (server->port() == 0) {
            state.SkipWithError("listen failed");
            return;
        }
        // Clients stay alive until the count is taken, because dropping a Host's socket could take
        // its room away before roomCount runs.
        std::vector<std::unique_ptr<Client>> clients;
        state.ResumeTiming();
        for (int r = 0; r < rooms; ++r) {
            auto host = std::make_unique<Client>();
            if (!host->open(server->port()) || !host->request(createRoom())) {
                state.SkipWithError("create-room failed");
                return;
            }
            // The code is read from the first reply the Host received, which request stored in
            // last.
            const QString code = host->last.value(QStringLiteral("roomCode")).toString();
            clients.push_back(std::move(host));
            for (int v = 0; v < viewers; ++v) {
                auto viewer = std::make_unique<Client>();
                if (!viewer->open(server->port()) || !viewer->request(joinRoom(code))) {
                    state.SkipWithError("join-room failed");
                    return;
                }
                clients.push_back(std::move(viewer));
            }
        }
        state.PauseTiming();
        if (server->roomCount() != rooms) {
            state.SkipWithError("rooms lost");
            return;
        }
        // Clients are closed before the server goes, so their sockets shut while it still exists.
        // processEvents then delivers what that teardown posted to the main thread, before the
        // next iteration starts.
        clients.clear();
        server.reset();
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
    // For 10 rooms and 8 viewers, nodes is 10 * 9 = 90. joins/s counts those 90 per iteration, and
    // the rate counter divides by elapsed time across all iterations.
    state.counters["rooms"] = rooms;
    state.counters["nodes"] = rooms * (viewers + 1);
    state.counters["joins/s"] =
        benchmark::Counter(double(rooms) * (viewers + 1), benchmark::Counter::kIsIterationInvariantRate);
}

// The set-up runs once, outside the timing loop. Each pair gets a Host that creates a room and a
// Viewer that joins it and selects the Host as parent. Each round then sends one offer per pair,
// and the Host's handler echoes it back.
void BM_PeerSignalRoundTrip(benchmark::State& state) {
    const int pairs = static_cast<int>(state.range(0));
    ServerThread server;
    if (server.port() == 0) {
        state.SkipWithError("listen failed");
        return;
    }
    struct Pair {
        Client host;
        Client viewer;
        QString code;
        QString connection;
    };
    std::vector<std::unique_ptr<Pair>> all;
    // One counter is shared by all Viewers' handlers and reset each round. Everything runs on the
    // main thread, so no locking is needed.
    int echoes = 0;
    for (int i = 0; i < pairs; ++i) {
        auto pair = std::make_unique<Pair>();
        if (!pair->host.open(server.port()) || !pair->host.request(createRoom()) ||
            !pair->viewer.open(server.port())) {
            state.SkipWithError("set-up failed");
            return;
        }
        pair->code = pair->host.last.value(QStringLiteral("roomCode")).toString();
        if (!pair->viewer.request(joinRoom(pair->code))) {
            state.SkipWithError("join failed");
            return;
        }
        // The selectionId comes from the selection in the join reply, and parentNodeId 0 names the
        // Host. The reply to select-parent supplies the connectionId that every later signal must
        // carry.
        QJsonObject select = stamped("select-parent", pair->code);
        select.insert(QStringLiteral("selectionId"), pair->viewer.last.value(QStringLiteral("selection"))
                                                         .toObject()
                                                         .value(QStringLiteral("selectionId")));
        select.insert(QStringLiteral("parentNodeId"), 0);
        select.insert(QStringLiteral("measuredRttMs"), 1.0);
        if (!pair->viewer.request(select)) {
            state.SkipWithError("select-parent failed");
            return;
        }
        pair->connection = pair->viewer.last.value(QStringLiteral("connectionId")).toString();
        // A raw pointer is safe here because the Pair is heap-allocated and owned by all, so
        // moving the unique_ptr does not move it. The handler is stored inside the same Pair it
        // points to.
        Pair* p = pair.get();
        // The Host answers every signal at once, as a peer answering an offer would.
        p->host.onMessage = [p](const QJsonObject& m) {
            if (m.value(QStringLiteral("type")).toString() == QLatin1String("peer-signal")) {
                QJsonObject answer = stamped("peer-signal", p->code);
                // Target 1 is the room's only Viewer, since the first Viewer in a room gets node
                // id 1 and the Host gets 0.
                answer.insert(QStringLiteral("targetNodeId"), 1);
                answer.insert(QStringLiteral("connectionId"), p->connection);
                answer.insert(QStringLiteral("purpose"), QStringLiteral("media"));
                // Echoing the payload keeps the answer the same size as the offer.
                answer.insert(QStringLiteral("payload"), m.value(QStringLiteral("payload")));
                p->host.socket.sendTextMessage(compact(answer));
            }
        };
        p->viewer.onMessage = [&echoes](const QJsonObject& m) {
            if (m.value(QStringLiteral("type")).toString() == QLatin1String("peer-signal")) {
                ++echoes;
            }
        };
        all.push_back(std::move(pair));
    }
    // A payload the size of a small SDP offer.
    const QJsonObject payload{{QStringLiteral("kind"), QStringLiteral("webrtc-description")},
                              {QStringLiteral("sdp"), QString(1500, QLatin1Char('a'))}};
    // All offers are sent before any wait, so every pair's round trip is in flight at once. A
    // round ends only when every Viewer has counted its echo, and one lost message fails the run
    // after spinUntil's 30 s.
    for (auto _ : state) {
        echoes = 0;
        for (const auto& pair : all) {
            QJsonObject offer = stamped("peer-signal", pair->code);
            offer.insert(QStringLiteral("targetNodeId"), 0);
            offer.insert(QStringLiteral("connectionId"), pair->connection);
            offer.insert(QStringLiteral("purpose"), QStringLiteral("media"));
            offer.insert(QStringLiteral("payload"), payload);
            pair->viewer.socket.sendTextMessage(compact(offer));
        }
        if (!spinUntil([&] { return echoes == pairs; })) {
            state.SkipWithError("echoes lost");
            return;
        }
    }
    // Each pair forwards twice per round, offer and answer, so 128 pairs give 256 forwarded
    // messages per iteration.
    state.counters["forwarded/s"] =
        benchmark::Counter(2.0 * pairs, benchmark::Counter::kIsIterationInvariantRate);
}

} // namespace

BENCHMARK(BM_RoomsHeld)
    ->Args({10, 8})
    ->Args({50, 8})
    ->Args({100, 8})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_PeerSignalRoundTrip)->Arg(1)->Arg(16)->Arg(128)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The application object must exist before any socket, thread or processEvents call.
int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    // QUOR_BENCH_ROOMS=ROOMSxVIEWERS adds a larger hold than the suite's smoke pass can afford.
    const QStringList extra = qEnvironmentVariable("QUOR_BENCH_ROOMS").split(QLatin1Char('x'));
    // A value like 200x16 splits into two parts and adds one more point. An unset variable, or any
    // other shape, leaves only the fixed points registered.
    if (extra.size() == 2 && extra[0].toInt() > 0 && extra[1].toInt() >= 0) {
        benchmark::RegisterBenchmark("BM_RoomsHeld", BM_RoomsHeld)
            ->Args({extra[0].toInt(), extra[1].toInt()})
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    benchmark::Initialize(&argc, argv);
    // Unknown flags end the run with exit code 1 before anything is measured.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
