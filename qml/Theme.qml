pragma Singleton
import QtQuick

// Design tokens of every component and page. Colours switch with `dark`, which follows the theme
// controller, so all open pages change mode together without a reload.
QtObject {
    readonly property bool dark: themeController.dark

    // Replaces the colour's alpha (does not multiply it).
    function withAlpha(baseColor, alpha) {
        return Qt.rgba(baseColor.r, baseColor.g, baseColor.b, alpha)
    }

    // Linear mix of every channel, alpha included; the ratio is not clamped.
    function blend(fromColor, toColor, ratio) {
        return Qt.rgba(fromColor.r + (toColor.r - fromColor.r) * ratio,
                       fromColor.g + (toColor.g - fromColor.g) * ratio,
                       fromColor.b + (toColor.b - fromColor.b) * ratio,
                       fromColor.a + (toColor.a - fromColor.a) * ratio)
    }

    // Surfaces
    readonly property color window: dark ? "#17191B" : "#F2F2F3"
    readonly property color surface: dark ? "#1E2124" : "#E9E9EA"
    readonly property color surfaceRaised: dark ? "#262A2E" : "#F5F5F8"
    readonly property color surfaceOverlay: dark ? "#2E3236" : "#E7E7EA"
    readonly property color surfaceHover: dark ? "#383D42" : "#D4D4D7"
    readonly property color mediaSurface: dark ? "#0D0F11" : "#E7E7EA"
    readonly property color navigationSurface: dark ? "#1B1E21" : "#E9E9EA"
    readonly property color homeGlowPrimary: dark ? "#3C4650" : "#C7D2DC"
    readonly property color homeGlowSecondary: dark ? "#3A424C" : "#D3D6DC"

    // Lines; alpha-first colour strings ("#AARRGGBB") are Qt's order, not CSS's.
    readonly property color outline: dark ? "#33373B" : "#D4D4D7"
    readonly property color outlineStrong: dark ? "#4A4F54" : "#98989B"
    readonly property color highlightEdge: dark ? "#26FFFFFF" : "#B3FFFFFF"
    readonly property color gridLine: dark ? "#0DFFFFFF" : "#0A1D1F20"

    // Content
    readonly property color contentPrimary: dark ? "#F1F1F2" : "#1D1F20"
    readonly property color contentMuted: dark ? "#A6A8AA" : "#5D5D60"
    readonly property color contentFaint: dark ? "#7C7E80" : "#98989B"

    // Accents
    readonly property color interactive: dark ? "#7FA8CC" : "#5980A6"
    readonly property color interactiveHover: dark ? "#9BC3E6" : "#416180"
    readonly property color interactiveSecondary: dark ? "#9EBBD8" : "#728FAB"
    readonly property color viewerAccent: dark ? "#9EBBD8" : "#728FAB"
    readonly property color viewerAccentHover: dark ? "#BDD8F2" : "#486077"
    readonly property color viewerSecondary: dark ? "#7FA8CC" : "#5980A6"
    readonly property color contentOnAccent: dark ? "#12191F" : "#FFFFFF"
    readonly property color focus: dark ? "#9BC3E6" : "#5980A6"

    // Status
    readonly property color success: dark ? "#5CC98A" : "#3F8B5C"
    readonly property color successSurface: dark ? "#16321F" : "#E3F1E8"
    readonly property color warning: dark ? "#E8B95C" : "#A97C2E"
    readonly property color warningSurface: dark ? "#3A2C10" : "#FBF0DC"
    readonly property color error: dark ? "#FF6B76" : "#B23B3B"
    readonly property color errorSurface: dark ? "#3B1820" : "#F8E4E2"

    // Depth
    readonly property color shadow: dark ? "#000000" : "#2B2B2D"
    readonly property real shadowOpacity: dark ? 0.6 : 0.14

    // Shape
    readonly property int radiusSmall: 4
    readonly property int radiusMedium: 8
    readonly property int radiusLarge: 14
    readonly property int radiusPill: 999

    // Spacing
    readonly property int spacingXSmall: 4
    readonly property int spacingSmall: 8
    readonly property int spacingCompact: 12
    readonly property int spacingMedium: 16
    readonly property int spacingLarge: 24
    readonly property int spacingXLarge: 40
    readonly property int spacing2XLarge: 56

    // Layout
    readonly property int pageInset: 36
    readonly property int pageInsetCompact: 20
    readonly property int contentMaxWidth: 1420
    readonly property int navigationRailWidth: 200
    readonly property int operationRailWidth: 360
    readonly property int controlHeight: 52
    readonly property int titleBarHeight: 38
    readonly property int gridPitch: 56

    // Motion
    readonly property int durationFast: 110
    readonly property int durationBase: 200
    readonly property int durationSlow: 420
    readonly property int easingStandard: Easing.OutCubic
    readonly property int easingEmphasized: Easing.OutBack

    // Typography: only the monospace family is named; proportional text uses the application font.
    readonly property string monospaceFamily: "Cascadia Mono"
    readonly property real microPointSize: 9
    readonly property real captionPointSize: 10
    readonly property real bodyPointSize: 12.5
    readonly property real headingPointSize: 18
    readonly property real titlePointSize: 22
    readonly property real pageTitlePointSize: 34
    readonly property real dataPointSize: 30
    readonly property real displayPointSize: 58
    readonly property real captionLineHeight: 1.35
    readonly property real bodyLineHeight: 1.5
}
