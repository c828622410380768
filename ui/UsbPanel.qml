import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The left column of the main page: which stick is used, the stick parts and the stick actions.
// The two dialog buttons only ask the page to open their dialog.
Rectangle {
    id: panel
    objectName: "usbPanel"
    color: "#1e2228"
    implicitWidth: 260
    implicitHeight: column.implicitHeight + 28

    signal freeSpaceRequested()
    signal formatRequested()

    // The service gave no stick list: what the panel shows is the last known state, greyed, and
    // nothing in it can act until the service answers again.
    readonly property bool stale: App.usb_service_text !== ""
    // The stick text keeps its default until the service first listed the sticks ("" once a
    // list held none): a panel that never had a list knows no stick state to show, only why.
    readonly property bool unknown: stale && !App.usb_ready
                                    && App.storage_status_text === "Kein Speicher"
    // From the confirmation until its result a format owns the stick: the panel says so and
    // offers nothing for it (the stick is unmounted meanwhile and must not look absent).
    readonly property bool formatting: App.format_running
    readonly property bool actionable: App.usb_ready && !stale && !formatting

    // Packed from the top; the height left over stays empty below the last cell.
    ColumnLayout {
        id: column
        objectName: "usbPanelColumn"
        x: 14
        y: 14
        width: 232
        spacing: 8

        Text {
            objectName: "usbPanelTitle"
            text: "USB-Speicher"
            color: "#ffffff"
            font.pixelSize: 18
            wrapMode: Text.NoWrap
            Layout.fillWidth: true
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Text {
            objectName: "storageLine"
            visible: !panel.unknown
            // A stale stick name never shows while no stick is present.
            text: panel.formatting ? "⟳ Formatierung läuft – bitte nicht abziehen"
                  : App.usb_ready ? "● " + App.storage_status_text : "○ Kein Speicher"
            color: panel.stale ? "#7d838c"
                   : App.usb_ready && !panel.formatting ? "#5fd35f" : "#d3d35f"
            wrapMode: Text.WordWrap
            Layout.fillWidth: true
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Loader {
            objectName: "stickChooserCell"
            active: App.usb_devices.length > 1
            visible: active
            enabled: !panel.stale && !panel.formatting
            Layout.fillWidth: true
            sourceComponent: Component { StickChooser {} }
        }
        Text {
            objectName: "usbServiceLine"
            visible: panel.stale
            text: App.usb_service_text
            color: "#d3d35f"
            wrapMode: Text.WordWrap
            Layout.fillWidth: true
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Loader {
            objectName: "stickPromptCell"
            active: !App.usb_ready && !panel.stale && !panel.formatting
            visible: active
            Layout.fillWidth: true
            sourceComponent: Component { StickPrompt {} }
        }
        Loader {
            objectName: "mountButtonCell"
            // Not while a format runs: the stick it unmounted must stay unmounted until it is done.
            active: !App.usb_ready && !panel.formatting && !panel.unknown
            visible: active
            enabled: !panel.stale
            Layout.fillWidth: true
            sourceComponent: Component { MountButton {} }
        }
        Item {
            objectName: "usbPanelSpacer"
            Layout.fillWidth: true
            Layout.minimumHeight: 8
            Layout.maximumHeight: 8
            Layout.preferredHeight: 8
        }
        KButton {
            objectName: "freeSpaceButton"
            text: "Speicher freigeben …"
            enabled: panel.actionable
            Layout.fillWidth: true
            onClicked: panel.freeSpaceRequested()
        }
        KButton {
            objectName: "formatButton"
            text: "USB formatieren …"
            enabled: panel.actionable
            Layout.fillWidth: true
            onClicked: panel.formatRequested()
        }
        KButton {
            objectName: "ejectButton"
            text: "Sicher entfernen"
            enabled: panel.actionable && !App.copy_active
            Layout.fillWidth: true
            onClicked: App.eject_usb()
        }
        Loader {
            objectName: "stickActionCell"
            active: App.usb_action_text !== ""
            visible: active
            Layout.fillWidth: true
            sourceComponent: Component { StickActionArea {} }
        }
    }
}
