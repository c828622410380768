import QtQuick

// The progress or result of the last format, mount or eject.
Text {
    objectName: "stickActionText"
    text: App.usb_action_text
    color: "#c8ccd2"
    wrapMode: Text.WordWrap
    horizontalAlignment: Text.AlignLeft
    Accessible.role: Accessible.StaticText
    Accessible.name: text
}
