import QtQuick
import QtQuick.Layouts

// The empty 6 px that opens a section: with the column spacing on both sides, 30 px.
Item {
    Layout.fillWidth: true
    implicitHeight: 6
    Layout.minimumHeight: 6
    Layout.maximumHeight: 6
    Layout.preferredHeight: 6
}
