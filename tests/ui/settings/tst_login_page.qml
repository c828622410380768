import QtQuick
import QtTest
import "../common"
import Korvendal

Item {
    id: root
    width: 1024
    height: 600

    Component {
        id: pageComponent
        SettingsLoginPage { width: 1024; height: 600 }
    }

    UiTestCase {
        name: "SettingsLoginPage"
        when: windowShown

        function init() {
            App.settings_status_text = ""
            App.login_password_text = ""
            Calls.take()
        }
        function key(page, label) {
            const kb = findChild(page, "onScreenKeyboard")
            let found = null
            const walk = (item) => {
                for (let i = 0; i < item.children.length; ++i) {
                    const c = item.children[i]
                    if (c.highlighted !== undefined && c.text === label)
                        found = c
                    walk(c)
                }
            }
            walk(kb)
            return found
        }

        function test_field_is_masked_read_only_and_not_read_out() {
            const page = createTemporaryObject(pageComponent, root)
            const field = findChild(page, "loginPasswordField")
            compare(field.echoMode, TextInput.Password)
            verify(field.readOnly)
            verify(field.Accessible.passwordEdit)
            App.login_password_text = "geheim"
            compare(field.text, "geheim")
            verify(field.displayText !== "geheim")
            // A hardware keyboard changes nothing.
            mouseClick(field)
            keyClick(Qt.Key_A)
            keyClick(Qt.Key_Backspace)
            compare(field.text, "geheim")
            compare(App.login_password_text, "geheim")
            compare(Calls.take(), [])
        }

        function test_keys_raise_the_window_callbacks() {
            const page = createTemporaryObject(pageComponent, root)
            mouseClick(key(page, "ü"))
            mouseClick(key(page, "⇧"))
            mouseClick(key(page, "A"))
            mouseClick(key(page, "Leertaste"))
            mouseClick(key(page, "⌫"))
            compare(Calls.take(), ["login_key_text(ü)", "login_key_text(A)", "login_key_text( )",
                                   "login_key_backspace()"])
            App.login_password_text = " pw "
            mouseClick(findChild(page, "loginButton"))
            compare(Calls.take(), ["settings_login( pw )"])
            mouseClick(findChild(page, "loginBackButton"))
            compare(Calls.take(), ["leave_settings()"])
        }

        // While the opening or a check waits for the service, "Anmelden" takes no tap.
        function test_the_login_waits_for_the_service_data() {
            return [
                { tag: "opening", text: "Lade Einstellungen …", enabled: false },
                { tag: "checking", text: "Prüfe Passwort …", enabled: false },
                { tag: "refused", text: "Falsches Passwort.", enabled: true },
                { tag: "none", text: "", enabled: true },
            ]
        }
        function test_the_login_waits_for_the_service(d) {
            const page = createTemporaryObject(pageComponent, root)
            App.settings_status_text = d.text
            const anmelden = findChild(page, "loginButton")
            compare(anmelden.enabled, d.enabled)
            mouseClick(anmelden)
            compare(Calls.take(), d.enabled ? ["settings_login()"] : [])
        }

        function test_status_line_sits_between_keyboard_and_button_row() {
            const page = createTemporaryObject(pageComponent, root)
            const kb = findChild(page, "onScreenKeyboard")
            const buttons = findChild(page, "loginButtonRow")
            const cell = findChild(page, "loginStatusCell")
            verify(!cell.visible)
            compare(buttons.y, kb.y + kb.height + 10)
            App.settings_status_text = "Falsches Passwort."
            settled(root)
            verify(cell.visible)
            const line = findChild(page, "loginStatusLine")
            compare(line.text, "Falsches Passwort.")
            compare(line.color, "#d36f6f")
            compare(line.Accessible.name, "Falsches Passwort.")
            compare(cell.y, kb.y + kb.height + 10)
            compare(buttons.y, cell.y + cell.height + 10)
            const anmelden = findChild(page, "loginButton")
            verify(anmelden.highlighted)
            compare(anmelden.Accessible.name, "Anmelden")
            compare(anmelden.mapToItem(root, 0, 0).x, 14 + 8)
        }

        function test_a_new_page_starts_with_shift_off() {
            let page = createTemporaryObject(pageComponent, root)
            mouseClick(key(page, "⇧"))
            verify(findChild(page, "onScreenKeyboard").shift)
            page.destroy()
            page = createTemporaryObject(pageComponent, root)
            verify(!findChild(page, "onScreenKeyboard").shift)
            verify(key(page, "q") !== null)
        }
    }
}
