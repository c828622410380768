import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The working surface: the header bar over a body of the USB panel (260 px) and the event
// column. Its parts are components of the module, so a part that does not load stops the page
// (and the window) instead of leaving an empty cell. Cells are Loaders named "<part>Cell":
//   EventFilterBar   the year/month filter bar (while period_filter_visible)
//   EventList        the event list with its rows (the only cell that stretches)
//   ConfigStatusLine in place of the filter bar and the list while the service gives no
//                    configuration (config_status_text): none of the defaults' settings show
//   CopyProgressRow  the copy progress (while copy_active)
//   CopyCancelLine   why a cancel did not take (while the copy goes on)
//   CopyOutcomeLine  the outcome of the last copy (while no copy runs and there is a text)
// The free-space dialog is opened by "Speicher freigeben …" after open_free_space was raised.
Item {
    id: page
    objectName: "MainPage"
    implicitWidth: Math.max(header.implicitWidth, 260 + column.implicitWidth)
    implicitHeight: 44 + Math.max(usbPanel.implicitHeight, column.implicitHeight)

    // One open dialog per kind (null: none); a new opening closes the old one first.
    property var formatDialog: null
    property var freeSpaceDialog: null

    function openFormatDialog() {
        if (formatDialog) {
            const old = formatDialog
            formatDialog = null
            old.close()
        }
        formatDialog = formatDialogComponent.createObject(Overlay.overlay)
        formatDialog.open()
    }

    function openFreeSpaceDialog() {
        App.open_free_space()
        if (freeSpaceDialog) {
            const old = freeSpaceDialog
            freeSpaceDialog = null
            old.close()
        }
        freeSpaceDialog = freeSpaceDialogComponent.createObject(Overlay.overlay, { x: 200, y: 110 })
        freeSpaceDialog.open()
    }

    Component {
        id: formatDialogComponent
        FormatDialog {}
    }
    Component {
        id: freeSpaceDialogComponent
        FreeSpaceDialog {}
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        HeaderBar {
            id: header
            Layout.fillWidth: true
            Layout.minimumHeight: 44
            Layout.maximumHeight: 44
            Layout.preferredHeight: 44
        }

        RowLayout {
            objectName: "mainBody"
            spacing: 0
            Layout.fillWidth: true
            Layout.fillHeight: true

            UsbPanel {
                id: usbPanel
                Layout.minimumWidth: 260
                Layout.maximumWidth: 260
                Layout.preferredWidth: 260
                Layout.fillHeight: true
                onFreeSpaceRequested: page.openFreeSpaceDialog()
                onFormatRequested: page.openFormatDialog()
            }

            Item {
                objectName: "eventColumn"
                Layout.fillWidth: true
                Layout.fillHeight: true
                implicitWidth: column.implicitWidth + 28

                ColumnLayout {
                    id: column
                    anchors.fill: parent
                    anchors.margins: 14
                    spacing: 10

                    // Event type selector: one chip per type, packed to the left, never wrapping
                    // and never wider than the column. When the chips' natural widths do not fit,
                    // the names that fit a fair share stay whole and the longer ones share what is
                    // left equally (down to 32 px each) and elide: one long name never squeezes
                    // the short ones.
                    Item {
                        id: selector
                        objectName: "typeSelector"
                        Layout.fillWidth: true
                        // Only the chips' minimum counts, so many types never widen the window.
                        implicitWidth: 16 + chipRepeater.count * 40 - (chipRepeater.count > 0 ? 8 : 0)
                        implicitHeight: Math.max(chips.implicitHeight, 0) + 16
                        Layout.preferredHeight: implicitHeight

                        // Counts chips built and removed: the cap is worked out again as they come.
                        property int chipChanges: 0
                        // The widest a chip may be (Infinity: every name fits).
                        readonly property real chipCap: {
                            const widths = []
                            void chipChanges
                            for (let i = 0; i < chipRepeater.count; ++i) {
                                const chip = chipRepeater.itemAt(i)
                                if (chip)
                                    widths.push(Math.ceil(chip.implicitWidth))
                            }
                            widths.sort((a, b) => a - b)
                            let room = width - 16 - chips.spacing * Math.max(0, widths.length - 1)
                            for (let i = 0; i < widths.length; ++i) {
                                const share = room / (widths.length - i)
                                if (widths[i] > share)
                                    return Math.max(32, share)
                                room -= widths[i]
                            }
                            return Infinity
                        }

                        RowLayout {
                            id: chips
                            x: 8
                            y: 8
                            width: Math.min(implicitWidth, selector.width - 16)
                            height: parent.height - 16
                            spacing: 8
                            Repeater {
                                id: chipRepeater
                                model: App.event_type_names
                                onItemAdded: selector.chipChanges += 1
                                onItemRemoved: selector.chipChanges += 1
                                delegate: TypeChip {
                                    Layout.fillHeight: true
                                    Layout.minimumWidth: 32
                                    Layout.preferredWidth: Math.min(Math.ceil(implicitWidth), selector.chipCap)
                                    Layout.maximumWidth: Math.min(Math.ceil(implicitWidth), selector.chipCap)
                                    Layout.fillWidth: true
                                }
                            }
                        }
                    }
                    Loader {
                        objectName: "eventFilterBarCell"
                        active: App.period_filter_visible && App.config_status_text === ""
                        visible: active
                        Layout.fillWidth: true
                        sourceComponent: Component { EventFilterBar {} }
                    }
                    Loader {
                        objectName: "configStatusCell"
                        active: App.config_status_text !== ""
                        visible: active
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        Layout.minimumHeight: 50
                        sourceComponent: Component { ConfigStatusLine {} }
                    }
                    Loader {
                        objectName: "eventListCell"
                        active: App.config_status_text === ""
                        visible: active
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        Layout.minimumHeight: 50
                        Layout.minimumWidth: 50
                        sourceComponent: Component { EventList {} }
                    }
                    CheckBox {
                        objectName: "autoradioCheckBox"
                        text: "Für Autoradio optimieren"
                        checked: App.autoradio_enabled
                        onToggled: App.autoradio_enabled = checked
                        Layout.fillWidth: true
                        Layout.minimumHeight: 18
                    }
                    KButton {
                        objectName: "copyButton"
                        text: "⬇  Auf USB kopieren"
                        // Not onto a stick that is being formatted, nor while a start waits.
                        enabled: App.usb_ready && !App.format_running
                                 && (App.copy_active || App.copy_status_text !== "Wird vorbereitet …")
                        onClicked: App.copy_event()
                        Layout.fillWidth: true
                    }
                    Loader {
                        objectName: "copyProgressCell"
                        active: App.copy_active
                        visible: active
                        Layout.fillWidth: true
                        sourceComponent: Component { CopyProgressRow {} }
                    }
                    Loader {
                        objectName: "copyCancelCell"
                        active: App.copy_active && App.copy_cancel_text !== ""
                        visible: active
                        Layout.fillWidth: true
                        sourceComponent: Component { CopyCancelLine {} }
                    }
                    Loader {
                        objectName: "copyOutcomeCell"
                        active: !App.copy_active && App.copy_status_text !== ""
                        visible: active
                        Layout.fillWidth: true
                        sourceComponent: Component { CopyOutcomeLine {} }
                    }
                }
            }
        }
    }

    Component.onDestruction: {
        if (formatDialog)
            formatDialog.close()
        if (freeSpaceDialog)
            freeSpaceDialog.close()
    }
}
