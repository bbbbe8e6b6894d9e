#pragma once

#include <QObject>

namespace quor {

// The desktop's light or dark preference. Qt 6.4 has no colour-scheme API, so the theme reads the
// preference through this interface; the program uses the desktop portal, tests inject their own.
// Lives on the GUI thread.
class ColorSchemeSource : public QObject {
    Q_OBJECT

public:
    enum class Scheme { Unknown, Light, Dark };
    Q_ENUM(Scheme)

    using QObject::QObject;
    ~ColorSchemeSource() override;

    virtual Scheme scheme() const = 0;

Q_SIGNALS:
    // Emitted whenever the desktop reports a new preference, also when it did not change.
    void schemeChanged();
};

} // namespace quor
