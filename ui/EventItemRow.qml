import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// One file of the event detail page: its mark, its number and its name. The check box writes the
// mark straight back into the row's model entry; nothing else reacts to touch.
Item {
    id: row
    objectName: "EventItemRow"
    required property int index
    required property var model
    required property string index_text
    required property string name
    required property bool selected

    implicitHeight: cells.implicitHeight + 8
    height: implicitHeight

    RowLayout {
        id: cells
        anchors.fill: parent
        anchors.margins: 4
        spacing: 8

        CheckBox {
            objectName: "itemCheckBox"
            checked: row.selected
            Layout.fillHeight: true
            Accessible.name: ""
            onToggled: row.model.selected = checked
        }
        Text {
            objectName: "indexText"
            text: row.index_text
            color: "#c8ccd2"
            verticalAlignment: Text.AlignVCenter
            Layout.minimumWidth: 34
            Layout.preferredWidth: 34
            Layout.maximumWidth: 34
            Layout.fillHeight: true
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Text {
            objectName: "nameText"
            text: row.name
            color: "#ffffff"
            verticalAlignment: Text.AlignVCenter
            clip: true
            Layout.fillWidth: true
            Layout.fillHeight: true
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
}
