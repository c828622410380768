import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// One entry of the stick in the free-space dialog: its mark, "📁 " + name and its size. The
// check box raises the toggle; the mark then follows the rebuilt model.
Item {
    id: row
    required property int index
    required property string name
    required property string size_text
    required property bool selected

    objectName: "freeSpaceRow" + index
    implicitWidth: layout.implicitWidth + 8
    implicitHeight: layout.implicitHeight + 8

    RowLayout {
        id: layout
        anchors.fill: parent
        anchors.margins: 4
        spacing: 8

        CheckBox {
            objectName: "freeSpaceRowCheck"
            checked: row.selected
            onToggled: App.free_space_toggle(row.index)
            Layout.fillHeight: true
            Accessible.name: row.selected ? "true" : "false"
        }
        Text {
            objectName: "freeSpaceRowName"
            text: "📁 " + row.name
            color: "#ffffff"
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideNone
            clip: true
            Layout.fillWidth: true
            Layout.fillHeight: true
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Text {
            objectName: "freeSpaceRowSize"
            text: row.size_text
            color: "#c8ccd2"
            verticalAlignment: Text.AlignVCenter
            Layout.fillHeight: true
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
}
