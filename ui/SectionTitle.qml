import QtQuick
import QtQuick.Layouts

// A section title of the settings page, as wide as the column.
Text {
    font.pixelSize: 16
    color: "#ffffff"
    Layout.fillWidth: true
    Accessible.role: Accessible.StaticText
    Accessible.name: text
}
