import QtQuick
import QtQuick.Controls

// The window's push button: at least 32 px wide and high; primary buttons set highlighted.
Button {
    implicitWidth: Math.max(32, implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(32, implicitContentHeight + topPadding + bottomPadding)
}
