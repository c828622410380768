import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Asks before the stick is wiped. Built fresh at every opening and destroyed when it closes; a
// press outside or a click inside closes it, the confirming button raises the format first.
Popup {
    id: dialog
    objectName: "formatDialog"
    x: 200
    y: 130
    width: 560
    height: 280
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
        objectName: "formatDialogFrame"
        color: "#20252c"
        border.width: 1
        border.color: "#6a3a3a"
        radius: 6
    }

    contentItem: Item {
        // A click anywhere inside closes the dialog once the element under it has handled it.
        TapHandler {
            gesturePolicy: TapHandler.ReleaseWithinBounds
            onTapped: dialog.close()
        }
        ColumnLayout {
            anchors.fill: parent
            anchors.margins: 16
            spacing: 10

            Text {
                objectName: "formatTitle"
                text: "USB-Stick formatieren?"
                color: "#ff8f8f"
                font.pixelSize: 18
                wrapMode: Text.NoWrap
                Layout.fillWidth: true
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Text {
                objectName: "formatWarning"
                text: "Achtung: Dabei werden ALLE Partitionen und ALLE Daten auf dem angeschlossenen USB-Speicher unwiderruflich gelöscht und der Stick als ein FAT32-Laufwerk neu angelegt."
                color: "#e6e6e6"
                wrapMode: Text.WordWrap
                Layout.fillWidth: true
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Text {
                objectName: "formatCurrentStick"
                text: "Aktueller Speicher: " + App.storage_status_text
                color: "#c8ccd2"
                wrapMode: Text.WordWrap
                Layout.fillWidth: true
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Item {
                Layout.fillHeight: true
                Layout.fillWidth: true
                Layout.preferredHeight: 0
                Layout.minimumHeight: 0
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                Layout.margins: 8
                Item { Layout.fillWidth: true }
                KButton {
                    objectName: "formatCancelButton"
                    text: "Abbrechen"
                    onClicked: dialog.close()
                }
                KButton {
                    objectName: "formatConfirmButton"
                    text: "Endgültig formatieren"
                    highlighted: true
                    onClicked: {
                        App.confirm_format_usb()
                        dialog.close()
                    }
                }
            }
        }
    }
}
