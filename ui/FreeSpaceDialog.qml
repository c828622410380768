import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Frees space on the stick: the entries with their marks, select all / none, a proposal for a
// typed number of megabytes, and deleting the marked entries. Built fresh at every opening (after
// open_free_space reloaded the entries) and destroyed when it closes; only "Abbrechen" and a
// press outside close it.
Popup {
    id: dialog
    objectName: "freeSpaceDialog"
    x: 200
    y: 110
    width: 560
    height: 360
    padding: 0
    // Modal: the press outside that closes it reaches nothing below. Nothing is dimmed.
    modal: true
    dim: false
    focus: true
    closePolicy: Popup.CloseOnPressOutside
    enter: null
    exit: null
    onClosed: destroy()

    background: Rectangle {
        objectName: "freeSpaceFrame"
        color: "#20252c"
        border.width: 1
        border.color: "#3a4150"
        radius: 6
    }

    contentItem: Item {
        ColumnLayout {
            anchors.fill: parent
            anchors.margins: 16
            spacing: 8

            Text {
                objectName: "freeSpaceTitle"
                text: "Speicher auf dem USB-Stick freigeben"
                color: "#ffffff"
                font.pixelSize: 18
                wrapMode: Text.NoWrap
                Layout.fillWidth: true
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Text {
                objectName: "freeSpaceSummary"
                text: App.stick_summary_text
                color: "#c8ccd2"
                wrapMode: Text.WordWrap
                Layout.fillWidth: true
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Item {
                objectName: "freeSpaceSelectionRow"
                Layout.fillWidth: true
                implicitHeight: selectionRow.implicitHeight + 16
                RowLayout {
                    id: selectionRow
                    x: 8
                    y: 8
                    height: parent.height - 16
                    spacing: 8
                    KButton {
                        objectName: "freeSpaceSelectAllButton"
                        text: "Alle auswählen"
                        Layout.fillHeight: true
                        onClicked: App.free_space_select_all(true)
                    }
                    KButton {
                        objectName: "freeSpaceSelectNoneButton"
                        text: "Auswahl aufheben"
                        Layout.fillHeight: true
                        onClicked: App.free_space_select_all(false)
                    }
                }
            }
            Item {
                objectName: "freeSpacePreselectRow"
                Layout.fillWidth: true
                implicitHeight: preselectRow.implicitHeight + 16
                // Long labels stay inside the dialog's column.
                clip: true
                RowLayout {
                    id: preselectRow
                    x: 8
                    y: 8
                    height: parent.height - 16
                    spacing: 8
                    Text {
                        text: "Vorauswahl für"
                        color: "#c8ccd2"
                        verticalAlignment: Text.AlignVCenter
                        Layout.fillHeight: true
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                    KTextField {
                        objectName: "freeSpaceMbField"
                        placeholderText: "MB"
                        text: App.free_space_mb_text
                        onTextEdited: App.free_space_mb_text = text
                        Layout.preferredWidth: 90
                        Layout.minimumWidth: 90
                        Layout.maximumWidth: 90
                        Layout.fillHeight: true
                    }
                    Text {
                        text: "MB:"
                        color: "#c8ccd2"
                        verticalAlignment: Text.AlignVCenter
                        Layout.fillHeight: true
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                    KButton {
                        objectName: "freeSpaceOldestButton"
                        text: "Älteste zuerst"
                        Layout.fillHeight: true
                        onClicked: App.free_space_preselect(0)
                    }
                    KButton {
                        objectName: "freeSpaceEarliestButton"
                        text: "Zuerst gespeicherte"
                        Layout.fillHeight: true
                        onClicked: App.free_space_preselect(1)
                    }
                }
            }
            ListView {
                id: list
                objectName: "freeSpaceList"
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.minimumHeight: 50
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                model: App.stick_rows
                ScrollBar.vertical: KScrollBar {
                    id: bar
                    objectName: "freeSpaceScrollBar"
                }
                delegate: FreeSpaceRow {
                    width: list.width - (bar.needed ? bar.width : 0)
                }

                // Every tick makes the controller replace the rows; the list stays where the user
                // was, so entries further down can be ticked one after another.
                property real keptY: 0
                Connections {
                    target: App.stick_rows
                    function onModelAboutToBeReset() {
                        list.keptY = list.contentY
                    }
                    function onModelReset() {
                        Qt.callLater(list.restorePosition)
                    }
                }
                function restorePosition() {
                    const bottom = Math.max(originY, originY + contentHeight - height)
                    contentY = Math.min(Math.max(keptY, originY), bottom)
                }
            }
            Item {
                objectName: "freeSpaceActionRow"
                Layout.fillWidth: true
                implicitHeight: actionRow.implicitHeight + 16
                RowLayout {
                    id: actionRow
                    anchors.right: parent.right
                    anchors.rightMargin: 8
                    y: 8
                    height: parent.height - 16
                    spacing: 8
                    KButton {
                        objectName: "freeSpaceCancelButton"
                        text: "Abbrechen"
                        Layout.fillHeight: true
                        onClicked: dialog.close()
                    }
                    KButton {
                        objectName: "freeSpaceDeleteButton"
                        text: "Ausgewählte löschen"
                        highlighted: true
                        Layout.fillHeight: true
                        onClicked: App.delete_selected()
                    }
                }
            }
        }
    }
}
