/*
 * Looks up the fixed preset table by position or by id and lists its labels, each by a plain pass
 * over the constexpr array.
 */
#include "app/QualityPreset.h"

namespace quor {

std::optional<QualityPreset> qualityPresetAt(int index) {
    // The negative test comes first because the cast to std::size_t would turn -1 into a huge
    // value.
    if (index < 0 || static_cast<std::size_t>(index) >= qualityPresets.size()) {
        return std::nullopt;
    }
    return qualityPresets[static_cast<std::size_t>(index)];
}

std::optional<int> qualityPresetIndex(const QString& id) {
    for (std::size_t i = 0; i < qualityPresets.size(); ++i) {
        if (qualityPresets[i].idText() == id) {
            return static_cast<int>(i);
        }
    }
    return std::nullopt;
}

QStringList qualityPresetLabels() {
    QStringList labels;
    labels.reserve(static_cast<qsizetype>(qualityPresets.size()));
    for (const QualityPreset& preset : qualityPresets) {
        labels.append(preset.labelText());
    }
    return labels;
}

} // namespace quor
