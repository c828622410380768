import QtQuick
import QtQuick.Controls

// The window's scroll bar: 14 px thick and in view whenever the content is larger than the view,
// not only while it moves, so a list cut at its lower edge shows that more follows. Views that
// lay their rows beside it narrow them by its width while `needed` holds.
ScrollBar {
    id: bar
    readonly property bool needed: size < 1.0
    policy: needed ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
    implicitWidth: orientation === Qt.Vertical ? 14 : 100
    implicitHeight: orientation === Qt.Horizontal ? 14 : 100
    padding: 3
    minimumSize: orientation === Qt.Horizontal ? height / width : width / height

    background: Rectangle {
        color: "#1f2329"
    }
    contentItem: Rectangle {
        implicitWidth: 8
        implicitHeight: 8
        radius: 4
        color: bar.pressed ? "#8a919b" : (bar.hovered ? "#737b86" : "#5c636e")
    }
}
