import QtQuick
import QtQuick.Controls

// One event of the list: day, daytime, title, "✓ kopiert" and the "☰" button that opens the
// event's single items. No selection highlight; only the button reacts.
// Placed by hand, not by a layout: a tap that shows thousands of rows builds a screenful of these
// at once.
Rectangle {
    id: row
    objectName: "EventRow"
    required property int index
    required property string day
    required property string daytime
    required property string title
    required property bool copied
    required property bool holiday
    required property bool sunday

    height: 38
    // A row the list keeps for reuse leaves no tooltip behind.
    ListView.onPooled: itemsButton.dismiss()
    color: holiday ? "#3a3320" : (sunday ? "#2a3a2a" : "transparent")

    // 10 px margins left and right, 8 above and below, 8 between the cells.
    Text {
        objectName: "dayText"
        x: 10
        y: 8
        width: 38
        height: row.height - 16
        text: row.day
        color: "#ffffff"
        verticalAlignment: Text.AlignVCenter
        clip: true
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Text {
        objectName: "daytimeText"
        x: 56
        y: 8
        width: 92
        height: row.height - 16
        text: row.daytime
        color: "#c8ccd2"
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Text {
        objectName: "titleText"
        x: 156
        y: 8
        width: Math.max(0, copiedText.x - 8 - x)
        height: row.height - 16
        text: row.title
        color: "#ffffff"
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Text {
        id: copiedText
        objectName: "copiedText"
        x: itemsButton.x - 8 - width
        y: 8
        height: row.height - 16
        text: row.copied ? "✓ kopiert" : ""
        color: "#5fd35f"
        verticalAlignment: Text.AlignVCenter
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    TooltipButton {
        id: itemsButton
        objectName: "itemsButton"
        x: row.width - 10 - width
        y: 8
        width: Math.max(32, implicitWidth)
        height: row.height - 16
        text: "☰"
        tooltipText: "Einzelbeiträge anzeigen"
        onClicked: App.show_event_items(row.index)
    }
}
