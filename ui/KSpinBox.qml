import QtQuick
import QtQuick.Controls

// The window's spin box: plain digits (no locale grouping: 8443, not "8.443"), at least 32 px high.
SpinBox {
    editable: true
    implicitHeight: Math.max(32, implicitContentHeight + topPadding + bottomPadding)
    textFromValue: function(value, locale) { return String(value) }
    valueFromText: function(text, locale) {
        const t = text.trim()
        if (!/^-?[0-9]+$/.test(t))
            return value
        return Math.max(from, Math.min(to, parseInt(t, 10)))
    }
    validator: RegularExpressionValidator { regularExpression: /-?[0-9]*/ }
}
