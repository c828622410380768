import QtQuick
import QtQuick.Controls

// The small help text a tooltip push button shows 8 px below the pointer. It never closes by
// itself: its button closes it when the pointer leaves, and it dies with its button.
//
// Placed by the pointer (`pointer`, in its parent's coordinates): 8 px below it, at its x, moved
// left only as far as needed to end at the window's right edge (never past its left edge), so
// no text is cut off by the screen.
Popup {
    id: popup
    property string text
    // 0: one line, as wide as the text. Otherwise the text wraps at this width (a long status
    // line that would not fit the window on one line).
    property real maximumTextWidth: 0
    property point pointer: Qt.point(0, 0)

    x: {
        const host = popup.parent
        const windowWidth = host && host.Window ? host.Window.width : 0
        if (!host || windowWidth <= 0)
            return pointer.x
        const inWindow = host.mapToItem(null, pointer.x, 0).x
        const over = inWindow + width - windowWidth
        return pointer.x - Math.max(0, Math.min(over, inWindow))
    }
    y: pointer.y + 8

    closePolicy: Popup.NoAutoClose
    focus: false
    modal: false
    padding: 0
    // One line: as wide as the text plus 9 on each side, as high as the line plus 6 above and below.
    width: Math.max(0, (maximumTextWidth > 0 ? Math.min(Math.ceil(label.implicitWidth),
                                                        maximumTextWidth)
                                             : label.implicitWidth) + 18)
    height: Math.max(0, label.implicitHeight + 12)
    // Placed by the rule above alone: negative margins keep the popup from being moved again.
    margins: -1
    enter: null
    exit: null

    // The tooltip takes no hover: a pointer that moves onto it still rests on its button, so the
    // button neither loses its tooltip nor builds a second one.
    Component.onCompleted: background.parent.hoverEnabled = false

    background: Rectangle {
        objectName: "tooltipBox"
        color: "#2c2c2c"
        radius: 4
        // The faint border is laid over the box, not over what lies behind the tooltip.
        Rectangle {
            objectName: "tooltipBorder"
            anchors.fill: parent
            color: "transparent"
            radius: 4
            border.width: 1
            border.color: "#14ffffff"  // white at alpha 0x14 (QML writes the alpha first)
        }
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
            wrapMode: popup.maximumTextWidth > 0 ? Text.Wrap : Text.NoWrap
            color: "#ffffff"
            verticalAlignment: Text.AlignVCenter
        }
    }
}
