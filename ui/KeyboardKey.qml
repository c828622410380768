import QtQuick
import QtQuick.Layouts

// One character key of the on-screen keyboard. The digit row always shows and sends its entry;
// the letter rows show and send the full upper case while the keyboard's shift is on.
KButton {
    id: key
    required property int index
    required property string modelData
    // Row of the keyboard, 0 = digits.
    property int row: 0
    property Item keyboard

    readonly property string entry: modelData
    text: row === 0 || !keyboard || !keyboard.shift ? entry : entry.toUpperCase()
    Layout.fillWidth: true
    Layout.fillHeight: true
    Layout.minimumWidth: 32
    Layout.minimumHeight: 32
    Accessible.role: Accessible.Button
    Accessible.name: text
    // A quick second tap is a double click to the toolkit: it types the key again.
    onClicked: keyboard.key_text(text)
    onDoubleClicked: keyboard.key_text(text)
}
