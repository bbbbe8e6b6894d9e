#pragma once

#include "app/ColorSchemeSource.h"

#include <QVariant>

class QDBusVariant;

namespace quor {

// Reads the freedesktop appearance setting "org.freedesktop.appearance color-scheme" from the desktop
// portal over the session bus and follows its SettingChanged signal. Without a session bus or a portal
// the scheme stays Unknown. Lives on the GUI thread.
class PortalColorSchemeSource : public ColorSchemeSource {
    Q_OBJECT

public:
    explicit PortalColorSchemeSource(QObject* parent = nullptr);
    ~PortalColorSchemeSource() override;

    Scheme scheme() const override { return scheme_; }

    // Maps the portal's value (0 no preference, 1 dark, 2 light), possibly wrapped in D-Bus variants.
    static Scheme schemeFromPortalValue(const QVariant& value);

private Q_SLOTS:
    void handleSettingChanged(const QString& group, const QString& key, const QDBusVariant& value);

private:
    Scheme readCurrentScheme() const;

    Scheme scheme_ = Scheme::Unknown;
};

} // namespace quor
