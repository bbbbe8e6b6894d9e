#pragma once

#include <QString>
#include <QWidget>

class QQmlEngine;

namespace quor {

// The native side of the Settings page: an editable copy of the signaling server's address and port and
// of the developer-mode switch, validated as the user edits and stored together by saveSettings().
// Lives on the GUI thread.
class SettingsPage : public QWidget {
    Q_OBJECT
    Q_PROPERTY(QString serverAddress READ serverAddress WRITE setServerAddress NOTIFY uiChanged)
    Q_PROPERTY(int serverPort READ serverPort WRITE setServerPort NOTIFY uiChanged)
    Q_PROPERTY(bool developerMode READ developerMode WRITE setDeveloperMode NOTIFY uiChanged)
    Q_PROPERTY(QString statusText READ statusText NOTIFY uiChanged)

public:
    explicit SettingsPage(QWidget* parent = nullptr, QQmlEngine* engine = nullptr);
    ~SettingsPage() override;

    QString serverAddress() const { return serverAddress_; }
    int serverPort() const { return serverPort_; }
    bool developerMode() const { return developerMode_; }
    QString statusText() const { return statusText_; }

    void setServerAddress(const QString& address);
    void setServerPort(int port);
    void setDeveloperMode(bool on);

    Q_INVOKABLE void requestBack();
    Q_INVOKABLE void requestHost();
    Q_INVOKABLE void requestViewer();
    Q_INVOKABLE void saveSettings();

Q_SIGNALS:
    void backRequested();
    void hostRequested();
    void viewerRequested();
    void uiChanged();

private:
    QString serverAddress_;
    int serverPort_ = 0;
    bool developerMode_ = false;
    QString statusText_;
    QQmlEngine* engine_;
};

} // namespace quor
