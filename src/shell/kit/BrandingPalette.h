#pragma once

#include <memory>
#include <optional>

#include <QObject>

#include "backend/provider/AirportConfig.h"
#include "shell/kit/AppThemeColors.h"
#include "shell/kit/ColorScheme.h"

// The branding's colours as the theme reads them: each getter parses its member on every call and
// falls back to the built-in colour.
namespace BrandingColors {
quint32 primaryColorValue(const AirportBranding& b);
quint32 secondaryColorValue(const AirportBranding& b);
quint32 accentColorValue(const AirportBranding& b);
quint32 gradientStartValue(const AirportBranding& b);
quint32 gradientEndValue(const AirportBranding& b);
quint32 surfaceColorValue(const AirportBranding& b);
quint32 cardColorValue(const AirportBranding& b);
quint32 textPrimaryColorValue(const AirportBranding& b);
quint32 textSecondaryColorValue(const AirportBranding& b);
quint32 successColorValue(const AirportBranding& b);
quint32 warningColorValue(const AirportBranding& b);
quint32 errorColorValue(const AirportBranding& b);
}  // namespace BrandingColors

// Owns the schemes and theme extensions rebuilt from the airport's branding. Absent branding means
// every derived member is absent and the built-in theme applies.
class BrandingPalette : public QObject {
    Q_OBJECT
public:
    using BrandingPtr = std::shared_ptr<const AirportBranding>;

    static BrandingPalette& instance();

    // A record that is not the very one held (identity, not contents) is stored and the palette rebuilt
    // and announced; the same record again does nothing.
    void sync(BrandingPtr branding);

    const BrandingPtr& branding() const { return m_branding; }
    const std::optional<ColorScheme>& lightScheme() const { return m_lightScheme; }
    const std::optional<ColorScheme>& darkScheme() const { return m_darkScheme; }
    const std::optional<AppThemeColors>& lightColors() const { return m_lightColors; }
    const std::optional<AppThemeColors>& darkColors() const { return m_darkColors; }

    // The scheme and extension of a brightness, the built-in ones where the palette has none.
    ColorScheme schemeFor(bool light) const;
    AppThemeColors colorsFor(bool light) const;

signals:
    void changed();

private:
    void rebuild();

    BrandingPtr m_branding;
    std::optional<ColorScheme> m_lightScheme, m_darkScheme;
    std::optional<AppThemeColors> m_lightColors, m_darkColors;
};
