import QtQuick
import QtQuick.Controls
import QtTest
import "../common"
import Korvendal

// The USB panel while the service gives no stick list: the last known state stays, greyed, with
// the reason instead of the plug-in prompt, and nothing in the panel acts.
Item {
    id: root
    width: 1024
    height: 600

    Component {
        id: panelComponent
        UsbPanel { height: 600 }
    }

    UiTestCase {
        name: "UsbPanelWithoutService"
        when: windowShown

        readonly property string unreachable: "Dienst nicht erreichbar: Verbindung abgelehnt"

        function init() {
            App.usb_service_text = ""
            App.usb_ready = false
            App.usb_devices = []
            App.usb_device_index = 0
            App.storage_status_text = ""
            App.usb_action_text = ""
            App.format_running = false
            App.copy_active = false
            Calls.take()
        }
        // The objectNames of the panel's present cells, top to bottom.
        function cells(panel) {
            const column = findChild(panel, "usbPanelColumn")
            let out = []
            for (let i = 0; i < column.children.length; ++i)
                if (column.children[i].visible)
                    out.push(column.children[i].objectName)
            return out
        }
        function texts(panel) {
            let out = []
            const line = findChild(panel, "usbServiceLine")
            if (line && line.visible)
                out.push(line.text)
            const prompt = findChild(panel, "stickPrompt")
            if (prompt && prompt.visible)
                out.push(prompt.text)
            return out
        }

        function test_last_known_stick_greyed() {
            App.usb_ready = true
            App.storage_status_text = "/run/media/korvendal/A (vfat) – 2 Sticks"
            App.usb_devices = ["/run/media/korvendal/A", "/run/media/korvendal/B"]
            const panel = createTemporaryObject(panelComponent, root)
            const line = findChild(panel, "storageLine")
            compare(line.color, Qt.color("#5fd35f"))

            App.usb_service_text = unreachable
            compare(line.text, "● /run/media/korvendal/A (vfat) – 2 Sticks")
            compare(line.color, Qt.color("#7d838c"))
            compare(texts(panel), [unreachable])
            compare(cells(panel), ["usbPanelTitle", "storageLine", "stickChooserCell",
                                   "usbServiceLine", "usbPanelSpacer", "freeSpaceButton",
                                   "formatButton", "ejectButton"])
            verify(!findChild(panel, "stickChooser").enabled)
            for (const name of ["freeSpaceButton", "formatButton", "ejectButton"]) {
                verify(!findChild(panel, name).enabled, name)
                mouseClick(findChild(panel, name))
            }
            compare(Calls.take(), [])

            // The service answers again: the state is live once more.
            App.usb_service_text = ""
            compare(line.color, Qt.color("#5fd35f"))
            compare(texts(panel), [])
            verify(findChild(panel, "stickChooser").enabled)
            verify(findChild(panel, "ejectButton").enabled)
        }

        // From the confirmation until its result the stick belongs to the format: the panel
        // says so (the unmounted stick is no missing stick) and offers no stick action.
        function test_a_format_owns_the_stick_until_it_is_done() {
            App.usb_ready = true
            App.storage_status_text = "/run/media/korvendal/A (vfat) – 2 Sticks"
            App.usb_devices = ["/run/media/korvendal/A", "/run/media/korvendal/B"]
            const panel = createTemporaryObject(panelComponent, root)
            const line = findChild(panel, "storageLine")
            App.format_running = true
            App.usb_action_text = "Formatiere USB-Speicher …"
            const formatting = "⟳ Formatierung läuft – bitte nicht abziehen"
            compare(line.text, formatting)
            compare(line.color, Qt.color("#d3d35f"))
            verify(!findChild(panel, "stickChooser").enabled)
            for (const name of ["freeSpaceButton", "formatButton", "ejectButton"]) {
                verify(!findChild(panel, name).enabled, name)
                mouseClick(findChild(panel, name))
            }
            compare(Calls.take(), [])
            // The service unmounted the stick for the format: still no prompt, no mount offer.
            App.usb_ready = false
            App.usb_devices = []
            compare(line.text, formatting)
            compare(texts(panel), [])
            compare(cells(panel), ["usbPanelTitle", "storageLine", "usbPanelSpacer",
                                   "freeSpaceButton", "formatButton", "ejectButton",
                                   "stickActionCell"])
            // Done, and the stick is back: the panel is live again.
            App.format_running = false
            App.usb_action_text = "Formatiert."
            compare(line.text, "○ Kein Speicher")
            compare(texts(panel), ["Bitte einen USB-Speicher anstecken."])
            App.usb_ready = true
            App.storage_status_text = "/run/media/korvendal/A (vfat)"
            compare(line.text, "● /run/media/korvendal/A (vfat)")
            for (const name of ["freeSpaceButton", "formatButton", "ejectButton"])
                verify(findChild(panel, name).enabled, name)
        }

        // Before the service ever listed the sticks (the text still its default) nothing is
        // known of them: neither "no stick" nor a mount offer, only why there is no list.
        function test_nothing_listed_yet_shows_only_why() {
            App.storage_status_text = "Kein Speicher"
            const panel = createTemporaryObject(panelComponent, root)
            const said = "Dienst meldet: Testfehler: kaputt"
            App.usb_service_text = said
            compare(cells(panel), ["usbPanelTitle", "usbServiceLine", "usbPanelSpacer",
                                   "freeSpaceButton", "formatButton", "ejectButton"])
            compare(texts(panel), [said])
            // The first list comes: no stick there, and the panel asks for one.
            App.usb_service_text = ""
            App.storage_status_text = ""
            compare(findChild(panel, "storageLine").text, "○ Kein Speicher")
            compare(texts(panel), ["Bitte einen USB-Speicher anstecken."])
            verify(findChild(panel, "mountButton").enabled)
        }

        function test_no_stick_known_is_not_a_request_to_plug_one_in() {
            const panel = createTemporaryObject(panelComponent, root)
            compare(texts(panel), ["Bitte einen USB-Speicher anstecken."])
            App.usb_service_text = unreachable
            const line = findChild(panel, "storageLine")
            compare(line.text, "○ Kein Speicher")
            compare(line.color, Qt.color("#7d838c"))
            compare(texts(panel), [unreachable])
            const mount = findChild(panel, "mountButton")
            verify(mount.visible)
            verify(!mount.enabled)
            mouseClick(mount)
            compare(Calls.take(), [])
        }
    }
}
