import QtQuick
import QtQuick.Layouts

// One configured event type: name, Nextcloud folder, filter and "Entfernen" with its position.
// Texts longer than their cells end in "…".
Item {
    id: item
    required property int index
    required property string name
    required property string nextcloud_path
    required property string folder_filter
    objectName: "eventTypeRow" + index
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
        Text {
            objectName: "typeNameText"
            text: item.name
            color: "#ffffff"
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
            Layout.preferredWidth: 150
            Layout.minimumWidth: 150
            Layout.maximumWidth: 150
            Layout.fillHeight: true
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Text {
            text: item.nextcloud_path
            color: "#c8ccd2"
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumWidth: 0
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Text {
            text: item.folder_filter === "" ? "(kein Filter)" : "Filter: " + item.folder_filter
            color: "#9fb6c8"
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
            Layout.preferredWidth: 180
            Layout.minimumWidth: 180
            Layout.maximumWidth: 180
            Layout.fillHeight: true
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        KButton {
            text: "Entfernen"
            Accessible.name: text
            onClicked: {
                item.edited()
                App.remove_event_type(item.index)
            }
        }
    }
}
