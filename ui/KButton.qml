import QtQuick
import QtQuick.Controls

// The window's push button: at least 32 px wide and high; primary buttons set highlighted.
// Return and Enter press it as Space does (the toolkit's button only knows Space).
Button {
    implicitWidth: Math.max(32, implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(32, implicitContentHeight + topPadding + bottomPadding)

    Keys.onReturnPressed: event => activate(event)
    Keys.onEnterPressed: event => activate(event)

    function activate(event) {
        event.accepted = true
        if (enabled && !event.isAutoRepeat)
            clicked()
    }
}
