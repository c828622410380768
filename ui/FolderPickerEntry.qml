import QtQuick
import QtQuick.Layouts

// One sub-folder in the folder picker: "📁 name"; a click opens it by its path.
SettingsRow {
    id: entry
    required property int index
    required property string name
    required property string path

    objectName: "folderPickerEntry"
    KButton {
        objectName: "folderPickerEntryButton"
        text: "📁 " + entry.name
        Accessible.role: Accessible.Button
        Accessible.name: text
        onClicked: App.folder_picker_enter(entry.path)
    }
}
