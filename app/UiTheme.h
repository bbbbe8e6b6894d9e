#pragma once

#include "app/ColorSchemeSource.h"

#include <QString>

class QApplication;

namespace quor {

// Colours of the widget palette and style sheet, each "#RRGGBB". The QML design tokens are a separate
// set; only the dark/light decision is shared with them.
struct UiThemeColors {
    QString window;
    QString surface;
    QString surfaceAlt;
    QString surfaceRaised;
    QString outline;
    QString outlineStrong;
    QString onSurface;
    QString onSurfaceMuted;
    QString interactive;
    QString interactiveHover;
    QString onInteractive;
    QString success;
    QString successSurface;
    QString warning;
    QString warningSurface;
    QString error;
    QString errorSurface;
    QString focus;
};

UiThemeColors uiThemeColors(bool dark);

// The style sheet of one variant: the template with every colour token replaced.
QString applicationStyleSheet(bool dark);

// Installs the palette and the style sheet of one variant application-wide.
void applyApplicationTheme(QApplication& app, bool dark);

// Start-up: the Fusion style, the application font (with substitutes for the design's families on this
// platform) and the palette and sheet of the stored theme mode. Mode 0 and any invalid stored value
// follow `systemScheme`, which counts as dark unless it is Light.
void setupApplicationStyle(QApplication& app, ColorSchemeSource::Scheme systemScheme);

} // namespace quor
