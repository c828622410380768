import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The address row of the browser page: the field follows the page's address until the user
// types in it; Enter and "Öffnen" hand the text over exactly as typed.
RowLayout {
    id: entry
    objectName: "BrowserUrlEntry"
    spacing: 8
    property bool edited: false

    KTextField {
        id: field
        objectName: "urlField"
        Layout.fillWidth: true
        Layout.minimumWidth: 160
        Layout.preferredHeight: 28
        Layout.maximumHeight: 28
        placeholderText: "URL, z. B. http://homeassistant.local:8123"
        text: App.browser_url
        onTextEdited: {
            if (!entry.edited) {
                entry.edited = true
                text = text  // from now on the field keeps what the user typed
            }
        }
        onAccepted: App.open_url(text)
        Accessible.role: Accessible.EditableText
        Accessible.name: placeholderText
        Accessible.description: text
    }
    KButton {
        objectName: "openButton"
        text: "Öffnen"
        highlighted: true
        Layout.preferredHeight: 28
        Layout.maximumHeight: 28
        onClicked: App.open_url(field.text)
        Accessible.role: Accessible.Button
        Accessible.name: text
        Accessible.onPressAction: clicked()
    }
}
