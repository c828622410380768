import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// One configured holiday: its enabled mark, date, name and "Entfernen" with its position.
Item {
    id: item
    required property int index
    // The record as a whole: a role named "enabled" must not shadow the item's own property.
    required property var model
    objectName: "holidayRow" + index
    // Raised before the row's edit goes to the controller (the page shows its outcome here).
    signal edited()

    Layout.fillWidth: true
    implicitWidth: row.implicitWidth + 16
    implicitHeight: row.implicitHeight + 16

    RowLayout {
        id: row
        x: 8
        y: 8
        width: item.width - 16
        height: item.height - 16
        spacing: 8
        CheckBox {
            objectName: "holidayCheck"
            // Follows the record: a refilled model shows the stored state, also after a tap.
            checked: item.model.enabled
            Layout.fillHeight: true
            onToggled: {
                item.edited()
                App.toggle_holiday(item.index)
            }
        }
        Text {
            text: item.model.date
            color: "#c8ccd2"
            verticalAlignment: Text.AlignVCenter
            clip: true
            Layout.preferredWidth: 120
            Layout.minimumWidth: 120
            Layout.maximumWidth: 120
            Layout.fillHeight: true
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Text {
            text: item.model.name
            color: "#ffffff"
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumWidth: 0
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        KButton {
            text: "Entfernen"
            Accessible.name: text
            onClicked: {
                item.edited()
                App.remove_holiday(item.index)
            }
        }
    }
}
