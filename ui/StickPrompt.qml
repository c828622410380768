import QtQuick

Text {
    objectName: "stickPrompt"
    text: "Bitte einen USB-Speicher anstecken."
    color: "#d3d35f"
    wrapMode: Text.WordWrap
    horizontalAlignment: Text.AlignLeft
    Accessible.role: Accessible.StaticText
    Accessible.name: text
}
