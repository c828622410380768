import QtQuick
import QtQuick.Layouts

// The German QWERTZ keyboard of the settings login. It keeps no text: every tap is reported
// through key_text(text) or key_backspace(); its only state is shift, a toggle like caps lock.
Rectangle {
    id: board
    objectName: "onScreenKeyboard"
    property bool shift: false
    signal key_text(string text)
    signal key_backspace()

    // One character per key; ü, ö and ä are the single precomposed letters.
    readonly property var rows: ["1234567890", "qwertzuiopü", "asdfghjklöä", "yxcvbnm"]

    color: "#20252c"
    radius: 6
    border.width: 0
    implicitWidth: layout.implicitWidth + 16
    implicitHeight: layout.implicitHeight + 16

    component KeyRow: Item {
        default property alias keys: row.data
        Layout.fillWidth: true
        Layout.fillHeight: true
        implicitWidth: row.implicitWidth + 16
        implicitHeight: row.implicitHeight + 16
        RowLayout {
            id: row
            x: 8
            y: 8
            width: parent.width - 16
            height: parent.height - 16
            spacing: 4
        }
    }

    ColumnLayout {
        id: layout
        x: 8
        y: 8
        width: parent.width - 16
        height: parent.height - 16
        spacing: 6

        Repeater {
            model: 3
            delegate: KeyRow {
                id: charRow
                required property int index
                objectName: "keyRow" + (index + 1)
                Repeater {
                    model: board.rows[charRow.index].split("")
                    delegate: KeyboardKey { row: charRow.index; keyboard: board }
                }
            }
        }
        KeyRow {
            objectName: "keyRow4"
            KButton {
                objectName: "shiftKey"
                text: "⇧"
                highlighted: board.shift
                Layout.fillWidth: true
                Layout.fillHeight: true
                Accessible.name: text
                onClicked: board.shift = !board.shift
            }
            Repeater {
                model: board.rows[3].split("")
                delegate: KeyboardKey { row: 3; keyboard: board }
            }
            KButton {
                objectName: "backspaceKey"
                text: "⌫"
                Layout.fillWidth: true
                Layout.fillHeight: true
                Accessible.name: text
                onClicked: board.key_backspace()
                onDoubleClicked: board.key_backspace()
            }
        }
        KeyRow {
            objectName: "keyRow5"
            KButton {
                objectName: "spaceKey"
                text: "Leertaste"
                Layout.fillWidth: true
                Layout.fillHeight: true
                Accessible.name: text
                onClicked: board.key_text(" ")
                onDoubleClicked: board.key_text(" ")
            }
        }
    }
}
