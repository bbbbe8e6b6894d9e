#pragma once

#include <QString>
#include <QStringList>
#include <array>
#include <optional>
#include <string_view>

namespace quor {

// One video quality the Host can share in. The table order is resolution-major (index = 2 x resolution
// step + frame-rate step); the Host page derives its two choices from the index, so rows must never be
// inserted, removed or reordered.
struct QualityPreset {
    std::string_view id; // UTF-8; what the room's media profile and "create-room" carry
    std::string_view label;
    int width;
    int height;
    int fps;
    int defaultBitrateKbps;

    QString idText() const { return QString::fromUtf8(id.data(), static_cast<qsizetype>(id.size())); }
    QString labelText() const {
        return QString::fromUtf8(label.data(), static_cast<qsizetype>(label.size()));
    }
};

inline constexpr std::array<QualityPreset, 6> qualityPresets = {{
    {"720p30", "720p / 30 FPS", 1280, 720, 30, 4000},
    {"720p60", "720p / 60 FPS", 1280, 720, 60, 7000},
    {"1080p30", "1080p / 30 FPS", 1920, 1080, 30, 8000},
    {"1080p60", "1080p / 60 FPS", 1920, 1080, 60, 15000},
    {"2k30", "2K / 30 FPS", 2560, 1440, 30, 16000},
    {"2k60", "2K / 60 FPS", 2560, 1440, 60, 28000},
}};

// The row at `index` (0 to 5); none for any other index.
std::optional<QualityPreset> qualityPresetAt(int index);

// The index of the row whose id equals `id` exactly (case-sensitive, untrimmed); none otherwise.
std::optional<int> qualityPresetIndex(const QString& id);

// The six labels in table order.
QStringList qualityPresetLabels();

} // namespace quor
