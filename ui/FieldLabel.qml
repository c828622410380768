import QtQuick
import QtQuick.Layouts

// The label cell of a field row: always 220 px, so every field starts at the same x. A text
// that needs more wraps inside the cell instead of pushing the field.
Text {
    color: "#c8ccd2"
    verticalAlignment: Text.AlignVCenter
    wrapMode: Text.WordWrap
    clip: true
    Layout.preferredWidth: 220
    Layout.minimumWidth: 220
    Layout.maximumWidth: 220
    Layout.fillHeight: true
    Accessible.role: Accessible.StaticText
    Accessible.name: text
}
