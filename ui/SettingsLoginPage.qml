import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The password page in front of the settings. The field shows login_password_text masked and
// cannot be typed into: only the on-screen keyboard changes the text, through the controller.
Item {
    id: page
    objectName: "SettingsLoginPage"

    ColumnLayout {
        x: 14
        y: 14
        width: page.width - 28
        spacing: 10

        Item {
            objectName: "loginHeaderRow"
            Layout.fillWidth: true
            implicitHeight: header.implicitHeight + 16
            RowLayout {
                id: header
                x: 8
                y: 8
                spacing: 12
                height: parent.height - 16
                KButton {
                    objectName: "loginBackButton"
                    text: "‹ Zurück"
                    Layout.fillHeight: true
                    Accessible.name: text
                    onClicked: App.leave_settings()
                }
                Text {
                    text: "Einstellungen – Anmeldung"
                    font.pixelSize: 18
                    color: "#ffffff"
                    verticalAlignment: Text.AlignVCenter
                    Layout.fillHeight: true
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
        }
        Text {
            text: "Passwort:"
            color: "#c8ccd2"
            Layout.fillWidth: true
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        KTextField {
            objectName: "loginPasswordField"
            Layout.fillWidth: true
            text: App.login_password_text
            echoMode: TextInput.Password
            readOnly: true
            Accessible.role: Accessible.EditableText
            Accessible.passwordEdit: true
        }
        OnScreenKeyboard {
            objectName: "onScreenKeyboard"
            Layout.fillWidth: true
            Layout.preferredHeight: implicitHeight
            onKey_text: (text) => App.login_key_text(text)
            onKey_backspace: App.login_key_backspace()
        }
        Loader {
            objectName: "loginStatusCell"
            active: App.settings_status_text !== ""
            visible: active
            Layout.fillWidth: true
            sourceComponent: Component {
                Text {
                    objectName: "loginStatusLine"
                    text: App.settings_status_text
                    // A text that waits for the service (it ends in " …") is no error.
                    color: App.settings_status_text.endsWith(" …") ? "#c8ccd2" : "#d36f6f"
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
        }
        Item {
            objectName: "loginButtonRow"
            Layout.fillWidth: true
            implicitHeight: buttons.implicitHeight + 16
            RowLayout {
                id: buttons
                x: 8
                y: 8
                spacing: 8
                height: parent.height - 16
                KButton {
                    objectName: "loginButton"
                    text: "Anmelden"
                    highlighted: true
                    // Not while the opening or a check still waits for the service.
                    enabled: !App.settings_status_text.endsWith(" …")
                    Layout.fillHeight: true
                    Accessible.name: text
                    onClicked: App.settings_login(App.login_password_text)
                }
            }
        }
    }
}
