#pragma once

#include "app/ColorSchemeSource.h"

// Stands in for the desktop portal so tests choose the system scheme and its changes.
class FakeColorSchemeSource : public quor::ColorSchemeSource {
    Q_OBJECT

public:
    explicit FakeColorSchemeSource(Scheme scheme)
        : scheme_(scheme) {}

    Scheme scheme() const override { return scheme_; }

    void change(Scheme scheme) {
        scheme_ = scheme;
        Q_EMIT schemeChanged();
    }

private:
    Scheme scheme_;
};
