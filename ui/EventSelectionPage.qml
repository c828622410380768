import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The single items of one event under its title, "‹ Zurück" and the copy of the whole event.
Item {
    id: page
    objectName: "EventSelectionPage"

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 14
        spacing: 10

        RowLayout {
            objectName: "headerRow"
            spacing: 12
            Layout.fillWidth: true
            Layout.fillHeight: false
            Layout.margins: 8

            KButton {
                objectName: "backButton"
                text: "‹ Zurück"
                Accessible.name: text
                onClicked: App.close_event_selection()
            }
            Text {
                objectName: "titleText"
                text: App.event_selection_title
                color: "#ffffff"
                font.pixelSize: 18
                verticalAlignment: Text.AlignVCenter
                horizontalAlignment: Text.AlignLeft
                wrapMode: Text.NoWrap
                // A long title ends in "…" inside the row: at its full width it would widen the
                // row, and with it the list and the copy button, past the window's edge.
                elide: Text.ElideRight
                Layout.fillWidth: true
                Layout.minimumWidth: 0
                Layout.fillHeight: true
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }

        // Why the list is empty while the service does not answer; present only then.
        Text {
            objectName: "eventItemsStatusLine"
            visible: App.event_items_status_text !== ""
            text: App.event_items_status_text
            color: "#c8ccd2"
            wrapMode: Text.WordWrap
            Layout.fillWidth: true
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        ListView {
            id: items
            objectName: "eventItemList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumWidth: 50
            Layout.minimumHeight: 50
            clip: true
            model: App.event_item_rows
            boundsBehavior: Flickable.StopAtBounds
            Accessible.role: Accessible.List
            ScrollBar.vertical: KScrollBar {
                id: itemsBar
                objectName: "eventItemScrollBar"
            }
            ScrollBar.horizontal: KScrollBar {
                objectName: "eventItemHorizontalScrollBar"
            }
            delegate: EventItemRow {
                width: items.width - (itemsBar.needed ? itemsBar.width : 0)
            }
        }

        KButton {
            objectName: "copySelectionButton"
            text: "⬇  Auswahl auf USB kopieren"
            highlighted: true
            enabled: App.usb_ready
            Layout.fillWidth: true
            Accessible.name: text
            onClicked: App.copy_selection()
        }
    }
}
