import QtQuick
import QtQuick.Controls

// The small help text a tooltip push button shows 8 px below the pointer. It never closes by
// itself: its button closes it when the pointer leaves, and it dies with its button.
Popup {
    id: popup
    property string text

    closePolicy: Popup.NoAutoClose
    focus: false
    modal: false
    padding: 0
    // One line: as wide as the text plus 9 on each side, as high as the line plus 6 above and below.
    width: Math.max(0, label.implicitWidth + 18)
    height: Math.max(0, label.implicitHeight + 12)
    // The window edge does not push it around: it sits where the pointer says.
    margins: -1
    enter: null
    exit: null

    background: Rectangle {
        objectName: "tooltipBox"
        color: "#2c2c2c"
        border.width: 1
        border.color: "#ffffff14"
        radius: 4
    }
    contentItem: Item {
        Text {
            id: label
            objectName: "tooltipText"
            x: 9
            y: 6
            width: parent.width - 18
            height: parent.height - 12
            text: popup.text
            textFormat: Text.PlainText
            wrapMode: Text.NoWrap
            color: "#ffffff"
            verticalAlignment: Text.AlignVCenter
        }
    }
}
