import QtQuick
import QtQuick.Controls
import QtTest
import "../common"
import Korvendal

// The whole window: the main page's "Für Autoradio optimieren" starts as the stored preset says
// (the controller puts it into settings_autoradio_default before the pages are built), once per
// window; a main page built again later shows the user's choice.
Item {
    id: root
    width: 1024
    height: 600

    Component {
        id: windowComponent
        Main {}
    }

    UiTestCase {
        name: "AutoradioPreset"
        when: windowShown

        function box(win) {
            let found = null
            tryVerify(() => (found = findChild(win.contentItem, "autoradioCheckBox")) !== null, Patience)
            return found
        }
        function cleanup() {
            App.settings_mode = false
            App.settings_autoradio_default = false
            App.autoradio_enabled = false
            Calls.take()
        }

        function test_first_state_follows_the_preset_data() {
            return [{tag: "preset on", preset: true}, {tag: "preset off", preset: false}]
        }
        function test_first_state_follows_the_preset(data) {
            App.autoradio_enabled = false
            App.settings_autoradio_default = data.preset
            const win = createTemporaryObject(windowComponent, root, {visible: true})
            verify(win)
            tryVerify(() => win.active || win.visible, Patience)
            const first = box(win)
            compare(first.checked, data.preset)
            compare(App.autoradio_enabled, data.preset)

            // The user's tap wins; a page built again after the settings keeps it.
            mouseClick(first)
            compare(App.autoradio_enabled, !data.preset)
            App.settings_mode = true
            tryVerify(() => findChild(win.contentItem, "autoradioCheckBox") === null, Patience)
            App.settings_mode = false
            compare(box(win).checked, !data.preset)
            compare(App.autoradio_enabled, !data.preset)
            compare(Calls.take().filter(c => c.startsWith("copy")), [])
        }
    }
}
