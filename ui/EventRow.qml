import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// One event of the list: day, daytime, title, "✓ kopiert" and the "☰" button that opens the
// event's single items. No selection highlight; only the button reacts.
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

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 10
        anchors.rightMargin: 10
        anchors.topMargin: 8
        anchors.bottomMargin: 8
        spacing: 8

        Text {
            objectName: "dayText"
            text: row.day
            color: "#ffffff"
            verticalAlignment: Text.AlignVCenter
            clip: true
            Layout.minimumWidth: 38
            Layout.preferredWidth: 38
            Layout.maximumWidth: 38
            Layout.fillHeight: true
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Text {
            objectName: "daytimeText"
            text: row.daytime
            color: "#c8ccd2"
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
            Layout.minimumWidth: 92
            Layout.preferredWidth: 92
            Layout.maximumWidth: 92
            Layout.fillHeight: true
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Text {
            objectName: "titleText"
            text: row.title
            color: "#ffffff"
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
            Layout.fillWidth: true
            Layout.fillHeight: true
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Text {
            objectName: "copiedText"
            text: row.copied ? "✓ kopiert" : ""
            color: "#5fd35f"
            verticalAlignment: Text.AlignVCenter
            Layout.fillHeight: true
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        TooltipButton {
            id: itemsButton
            objectName: "itemsButton"
            text: "☰"
            tooltipText: "Einzelbeiträge anzeigen"
            Layout.fillHeight: true
            Layout.minimumWidth: 32
            onClicked: App.show_event_items(row.index)
        }
    }
}
