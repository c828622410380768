import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The running copy: bar, counter and the button that asks how to stop. The page builds it while
// copy_active holds, so every copy gets a fresh row. The cancel-copy dialog it opens belongs to
// the window and outlives the row.
Item {
    id: row
    objectName: "copyProgressRow"
    // The service does not answer: what the copy does now is not known, and a cancel would not
    // reach it.
    readonly property bool unknown: App.usb_service_text !== ""
    implicitWidth: layout.implicitWidth + 16
    implicitHeight: layout.implicitHeight + 16

    RowLayout {
        id: layout
        anchors.fill: parent
        anchors.margins: 8
        spacing: 8

        ProgressBar {
            objectName: "copyProgressBar"
            from: 0
            to: 1
            // The bar draws the value clamped; the accessible value stays the controller's.
            value: Math.max(0, Math.min(1, App.copy_progress))
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            Layout.preferredWidth: 0
            Layout.minimumHeight: 3
            Layout.alignment: Qt.AlignVCenter
            Accessible.role: Accessible.ProgressBar
            Accessible.name: String(App.copy_progress)
        }
        // Once a cancel is asked for, the row says so until the copy has ended (a minute on a
        // slow stick) and offers no second cancel; nor while the line below says why the last
        // one did not take.
        Text {
            objectName: "copyCounterText"
            text: row.unknown ? "Stand unbekannt – Dienst nicht erreichbar"
                  : App.copy_cancelling ? "Wird abgebrochen …"
                  : "Kopiere " + App.copy_done + "/" + App.copy_total + " …"
            color: "#c8ccd2"
            verticalAlignment: Text.AlignVCenter
            wrapMode: Text.NoWrap
            Layout.fillHeight: true
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        KButton {
            objectName: "copyCancelButton"
            text: "✖ Abbrechen"
            enabled: !App.copy_cancelling && !row.unknown && App.copy_cancel_text === ""
            Layout.fillHeight: true
            onClicked: CancelCopySlot.open(Overlay.overlay)
        }
    }
}
