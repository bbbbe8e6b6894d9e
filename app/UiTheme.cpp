/*
 * Sets up the widget look. setupApplicationStyle() runs at start-up and chooses the Fusion style,
 * the font families with their substitutes and a first dark or light theme.
 * applyApplicationTheme(), which the theme controller also calls on each refresh, installs a
 * palette and a style sheet built from the 18-colour set that uiThemeColors() returns for that
 * theme. applicationStyleSheet() fills the template's colour tokens with those colours by plain
 * text replacement.
 */
#include "app/UiTheme.h"

#include <QApplication>
#include <QFont>
#include <QPalette>
#include <QSettings>
#include <QStyle>
#include <QStyleFactory>
#include <array>
#include <utility>

namespace quor {

namespace {

// ThemeController reads and writes this same key, and each side reads it on its own, so both must
// agree on the key and on the values below.
const QString kThemeModeKey = QStringLiteral("appearance/themeMode");

// Only 1 and 2 force a theme; 0 and any unknown stored value follow the system, as in
// ThemeController.
constexpr int kModeDark = 1;
constexpr int kModeLight = 2;
// The base size of every widget; style-sheet rules such as the 28pt display label override it per
// widget.
constexpr qreal kApplicationPointSize = 12.0;

// Colour tokens are "@" and a field name. Rules name widget classes and dynamic properties that pages
// may set ("role", "muted", "card", "statusChip" with "tone", ...).
const char kStyleSheetTemplate[] =
    R"(QWidget { color: @onSurface; selection-background-color: @interactive; selection-color: @onInteractive; }
QMainWindow, QWidget#StartPage, QWidget#HostPage, QWidget#ViewerPage { background: @window; }
QLabel[role="display"] { font-size: 28pt; font-weight: 600; }
QLabel[role="h1"] { font-size: 20pt; font-weight: 600; }
QLabel[role="h2"] { font-size: 15pt; font-weight: 600; }
QLabel[role="caption"] { font-size: 10pt; }
QLabel[muted="true"] { color: @onSurfaceMuted; }
QFrame[card="true"] { background: @surface; border: 1px solid @outline; border-radius: 12px; }
QFrame[card="true"][elevated="true"] { background: @surfaceRaised; border-color: @outlineStrong; }
QFrame[divider="true"] { background: @outline; min-height: 1px; max-height: 1px; }
QPushButton { min-height: 36px; padding: 2px 16px; border: 1px solid @outlineStrong; border-radius: 8px; background: @surfaceAlt; color: @onSurface; font-weight: 500; }
QPushButton:hover { background: @surfaceRaised; border-color: @interactiveHover; }
QPushButton:pressed { background: @surface; }
QPushButton:focus { border: 2px solid @focus; padding: 1px 15px; }
QPushButton:disabled { background: @surfaceAlt; border-color: @outline; color: @onSurfaceMuted; }
QPushButton[primary="true"] { background: @interactive; border-color: @interactive; color: @onInteractive; }
QPushButton[primary="true"]:hover { background: @interactiveHover; border-color: @interactiveHover; }
QPushButton[danger="true"] { background: @error; border-color: @error; color: #FFFFFF; }
QPushButton[ghost="true"] { background: transparent; border-color: transparent; color: @onSurfaceMuted; padding-left: 8px; padding-right: 8px; }
QPushButton[ghost="true"]:hover { background: @surfaceAlt; border-color: @outline; color: @onSurface; }
QComboBox, QLineEdit, QSpinBox { min-height: 36px; padding: 1px 10px; border: 1px solid @outlineStrong; border-radius: 8px; background: @surfaceAlt; color: @onSurface; }
QComboBox:focus, QLineEdit:focus, QSpinBox:focus, QPlainTextEdit:focus { border: 2px solid @focus; }
QComboBox:disabled, QLineEdit:disabled, QSpinBox:disabled { background: @surface; border-color: @outline; color: @onSurfaceMuted; }
QComboBox::drop-down, QSpinBox::up-button, QSpinBox::down-button { border: 0; width: 24px; }
QComboBox QAbstractItemView { background: @surfaceRaised; border: 1px solid @outlineStrong; selection-background-color: @interactive; selection-color: @onInteractive; outline: 0; }
QPlainTextEdit { background: @window; color: @onSurfaceMuted; border: 1px solid @outline; border-radius: 8px; padding: 8px; font-family: "Cascadia Mono", "Consolas"; font-size: 10pt; }
QLabel[statusChip="true"] { min-height: 28px; padding: 2px 10px; border-radius: 7px; font-weight: 600; }
QLabel[statusChip="true"][tone="neutral"] { color: @onSurfaceMuted; background: @surfaceAlt; border: 1px solid @outline; }
QLabel[statusChip="true"][tone="info"] { color: @interactiveHover; background: @surfaceAlt; border: 1px solid @interactive; }
QLabel[statusChip="true"][tone="success"] { color: @success; background: @successSurface; border: 1px solid @success; }
QLabel[statusChip="true"][tone="warning"] { color: @warning; background: @warningSurface; border: 1px solid @warning; }
QLabel[statusChip="true"][tone="error"] { color: @error; background: @errorSurface; border: 1px solid @error; }
QLabel[errorBanner="true"] { color: @error; background: @errorSurface; border: 1px solid @error; border-radius: 8px; padding: 9px 12px; }
QLabel[roomCode="true"] { font-family: "Cascadia Mono", "Consolas"; font-size: 20pt; font-weight: 600; }
QLabel[videoPlaceholder="true"] { color: @onSurfaceMuted; background: #05080C; border: 1px dashed @outlineStrong; border-radius: 8px; }
QScrollBar:vertical { background: transparent; width: 10px; margin: 2px; }
QScrollBar::handle:vertical { background: @outlineStrong; border-radius: 4px; min-height: 24px; }
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }
QToolTip { color: @onSurface; background: @surfaceRaised; border: 1px solid @outlineStrong; padding: 5px; }
)";

// The proportional families of the design and the monospace ones of codes and figures are not
// installed on Linux; fontconfig resolves these substitutes, with CJK coverage first.
const QStringList kUiFamilies = {QStringLiteral("Segoe UI Variable"), QStringLiteral("Microsoft YaHei UI"),
                                 QStringLiteral("Microsoft YaHei")};
// QFont tries substitutes in list order, so Noto Sans CJK SC is preferred whenever it is
// installed.
const QStringList kUiSubstitutes = {QStringLiteral("Noto Sans CJK SC"), QStringLiteral("DejaVu Sans")};
const QStringList kMonospaceFamilies = {QStringLiteral("Cascadia Mono"), QStringLiteral("Consolas")};
const QStringList kMonospaceSubstitutes = {QStringLiteral("Noto Sans Mono"),
                                           QStringLiteral("DejaVu Sans Mono"),
                                           QStringLiteral("Noto Sans Mono CJK SC")};

// Runs before the application font is set, so on systems that lack them the families in
// kUiFamilies and the monospace ones named in the style sheet resolve through these lists.
void installFontSubstitutions() {
    for (const QString& family : kUiFamilies) {
        QFont::insertSubstitutions(family, kUiSubstitutes);
    }
    for (const QString& family : kMonospaceFamilies) {
        QFont::insertSubstitutions(family, kMonospaceSubstitutes);
    }
}

} // namespace

// The values fill UiThemeColors by position, so each must stay at the index of its field;
// inserting one shifts every later colour into the wrong role. Each set holds 18 values, one per
// entry of the token table below.
UiThemeColors uiThemeColors(bool dark) {
    if (dark) {
        return {
            QStringLiteral("#0B1016"), QStringLiteral("#111923"), QStringLiteral("#16212D"),
            QStringLiteral("#1B2836"), QStringLiteral("#2A3A4C"), QStringLiteral("#40556A"),
            QStringLiteral("#F4F7FA"), QStringLiteral("#AAB8C6"), QStringLiteral("#39A9FF"),
            QStringLiteral("#66BCFF"), QStringLiteral("#07131D"), QStringLiteral("#55D69E"),
            QStringLiteral("#12382C"), QStringLiteral("#F2C45C"), QStringLiteral("#3A2E11"),
            QStringLiteral("#FF6B76"), QStringLiteral("#3B1820"), QStringLiteral("#82CAFF"),
        };
    }
    return {
        QStringLiteral("#F3F6F9"), QStringLiteral("#FFFFFF"), QStringLiteral("#EAF0F5"),
        QStringLiteral("#F8FAFC"), QStringLiteral("#CAD5E0"), QStringLiteral("#9BAFC1"),
        QStringLiteral("#152333"), QStringLiteral("#526678"), QStringLiteral("#006FBE"),
        QStringLiteral("#005EA4"), QStringLiteral("#FFFFFF"), QStringLiteral("#087A4B"),
        QStringLiteral("#DDF6EA"), QStringLiteral("#8A5B00"), QStringLiteral("#FFF2CF"),
        QStringLiteral("#BA2533"), QStringLiteral("#FCE3E6"), QStringLiteral("#006FBE"),
    };
}

// Returns the full sheet text for one theme; the colours #FFFFFF and #05080C written directly in
// the template are the same in both themes.
QString applicationStyleSheet(bool dark) {
    const UiThemeColors colors = uiThemeColors(dark);
    // Every token comes before each shorter token that is its beginning ("@surfaceAlt" before
    // "@surface"), or the shorter one would eat the start of the longer.
    const std::array<std::pair<const char*, const QString*>, 18> tokens = {{
        {"@window", &colors.window},
        {"@surfaceRaised", &colors.surfaceRaised},
        {"@surfaceAlt", &colors.surfaceAlt},
        {"@surface", &colors.surface},
        {"@outlineStrong", &colors.outlineStrong},
        {"@outline", &colors.outline},
        {"@onSurfaceMuted", &colors.onSurfaceMuted},
        {"@onSurface", &colors.onSurface},
        {"@interactiveHover", &colors.interactiveHover},
        {"@onInteractive", &colors.onInteractive},
        {"@interactive", &colors.interactive},
        {"@successSurface", &colors.successSurface},
        {"@success", &colors.success},
        {"@warningSurface", &colors.warningSurface},
        {"@warning", &colors.warning},
        {"@errorSurface", &colors.errorSurface},
        {"@error", &colors.error},
        {"@focus", &colors.focus},
    }};
    QString sheet = QString::fromUtf8(kStyleSheetTemplate);
    // Replacement runs over the whole text once per token. No colour value contains '@', so a
    // later pass can never match inside text that an earlier one inserted.
    for (const auto& [token, value] : tokens) {
        // Case-sensitive, so a token such as '@Surface' in the template would stay untouched.
        sheet.replace(QLatin1String(token), *value, Qt::CaseSensitive);
    }
    return sheet;
}

void applyApplicationTheme(QApplication& app, bool dark) {
    const UiThemeColors colors = uiThemeColors(dark);
    QPalette palette;
    // setAll writes the Active, Inactive and Disabled groups alike, so the Disabled text overrides
    // below must come after every setAll call.
    const auto setAll = [&palette](QPalette::ColorRole role, const QString& color) {
        palette.setBrush(QPalette::All, role, QBrush(QColor(color)));
    };
    setAll(QPalette::Window, colors.window);
    setAll(QPalette::WindowText, colors.onSurface);
    setAll(QPalette::Base, colors.surface);
    setAll(QPalette::AlternateBase, colors.surfaceAlt);
    setAll(QPalette::Text, colors.onSurface);
    setAll(QPalette::Button, colors.surfaceAlt);
    setAll(QPalette::ButtonText, colors.onSurface);
    setAll(QPalette::Highlight, colors.interactive);
    setAll(QPalette::HighlightedText, colors.onInteractive);
    // Disabled labels, fields and button captions use the muted text colour; other disabled roles
    // keep the values setAll gave them.
    const QBrush muted(QColor(colors.onSurfaceMuted));
    palette.setBrush(QPalette::Disabled, QPalette::WindowText, muted);
    palette.setBrush(QPalette::Disabled, QPalette::Text, muted);
    palette.setBrush(QPalette::Disabled, QPalette::ButtonText, muted);
    // Both the palette and the style sheet are set for the whole application, so a theme switch
    // reaches widgets that already exist as well as later ones.
    QApplication::setPalette(palette);
    app.setStyleSheet(applicationStyleSheet(dark));
}

void setupApplicationStyle(QApplication& app, ColorSchemeSource::Scheme systemScheme) {
    // QStyleFactory::create() returns null when Fusion is unavailable, and the platform's default
    // style is then kept.
    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) {
        QApplication::setStyle(fusion);
    }
    installFontSubstitutions();
    QFont font;
    // The first installed family in the list is used, and each missing one falls back through the
    // substitutes installed above.
    font.setFamilies(kUiFamilies);
    font.setPointSizeF(kApplicationPointSize);
    QApplication::setFont(font);

    // Example: stored mode 7 with a Light desktop leaves dark false, because 7 forces nothing;
    // with an Unknown desktop the same mode gives dark.
    const int mode = QSettings().value(kThemeModeKey, 0).toInt();
    // Unknown counts as dark here too, matching ThemeController::computeDark().
    bool dark = systemScheme != ColorSchemeSource::Scheme::Light;
    if (mode == kModeDark) {
        dark = true;
    } else if (mode == kModeLight) {
        dark = false;
    }
    // ThemeController repeats this same call on every refresh, so the start-up look and every
    // later one come from one path.
    applyApplicationTheme(app, dark);
}

} // namespace quor
