import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// How to stop the running copy. Built fresh at every opening and destroyed when it closes; a
// press outside closes it at once, a click inside once the element under it has handled it.
Popup {
    id: dialog
    objectName: "cancelCopyDialog"
    x: 230
    y: 160
    width: 520
    height: 250
    padding: 0
    // Modal: the press outside that closes it reaches nothing below. Nothing is dimmed.
    modal: true
    dim: false
    focus: true
    closePolicy: Popup.CloseOnPressOutside
    enter: null
    exit: null
    onClosed: destroy()

    // A button raises its callback first, then the slot closes the dialog.
    function finish(rollback) {
        if (rollback !== undefined)
            App.cancel_copy(rollback)
        if (CancelCopySlot.dialog === dialog)
            CancelCopySlot.close()
        else
            dialog.close()
    }

    background: Rectangle {
        objectName: "cancelCopyFrame"
        color: "#20252c"
        border.width: 1
        border.color: "#3a4150"
        radius: 6
    }

    contentItem: Item {
        TapHandler {
            gesturePolicy: TapHandler.ReleaseWithinBounds
            onTapped: dialog.close()
        }
        ColumnLayout {
            id: column
            anchors.fill: parent
            anchors.margins: 16
            spacing: 8

            Text {
                objectName: "cancelCopyTitle"
                text: "Kopieren abbrechen?"
                color: "#ffffff"
                font.pixelSize: 18
                wrapMode: Text.NoWrap
                Layout.fillWidth: true
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Text {
                objectName: "cancelCopyStatus"
                text: "Gerade wird kopiert: " + App.copy_status_text
                color: "#c8ccd2"
                wrapMode: Text.Wrap
                // A long text is cut to the lines that leave the buttons room.
                maximumLineCount: 3
                elide: Text.ElideRight
                clip: true
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.minimumHeight: 0
                Layout.preferredHeight: Math.min(implicitHeight, 3 * fontMetrics.height)
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                FontMetrics {
                    id: fontMetrics
                }
            }
            KButton {
                objectName: "cancelCopyFinishButton"
                text: "Aktuellen Beitrag noch fertig kopieren, dann stoppen"
                Layout.fillWidth: true
                onClicked: dialog.finish(false)
            }
            KButton {
                objectName: "cancelCopyRollbackButton"
                text: "Alles bereits Kopierte wieder löschen (Rückgängig)"
                Layout.fillWidth: true
                onClicked: dialog.finish(true)
            }
            Item {
                objectName: "cancelCopyButtonRow"
                Layout.fillWidth: true
                implicitHeight: continueButton.implicitHeight + 16
                KButton {
                    id: continueButton
                    objectName: "cancelCopyContinueButton"
                    text: "Weiter kopieren"
                    highlighted: true
                    anchors.right: parent.right
                    anchors.rightMargin: 8
                    y: 8
                    height: parent.height - 16
                    onClicked: dialog.finish(undefined)
                }
            }
        }
    }
}
