import QtQuick
import QtQuick.Layouts

// The settings page's status line: one unwrapped line, shown by its cell only while the text is
// not empty.
Text {
    objectName: "settingsStatusLine"
    color: "#c8ccd2"
    wrapMode: Text.NoWrap
    horizontalAlignment: Text.AlignLeft
    verticalAlignment: Text.AlignTop
    Accessible.role: Accessible.StaticText
    Accessible.name: text
}
