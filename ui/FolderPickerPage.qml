import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The Nextcloud folder picker: walks the account's folders and takes the shown one as a new
// event type. The page only shows the picker's properties and raises its callbacks; its one
// state is the name field, which follows the proposed name until the user's first edit.
Item {
    id: page
    objectName: "FolderPickerPage"

    ScrollView {
        id: view
        objectName: "folderPickerScrollView"
        anchors.fill: parent
        clip: true
        // As wide as the view; it scrolls as soon as the column is higher than the view.
        contentWidth: view.width
        contentHeight: column.implicitHeight + 28

        ColumnLayout {
            id: column
            objectName: "folderPickerColumn"
            x: 14
            y: 14
            width: view.contentWidth - 28
            spacing: 10

            SettingsRow {
                objectName: "folderPickerHeaderRow"
                spacing: 12
                KButton {
                    objectName: "folderPickerBackButton"
                    text: "‹ Zurück"
                    Accessible.role: Accessible.Button
                    Accessible.name: text
                    onClicked: App.close_folder_picker()
                }
                Text {
                    objectName: "folderPickerTitle"
                    text: "Nextcloud-Ordner wählen"
                    font.pixelSize: 18
                    color: "#ffffff"
                    verticalAlignment: Text.AlignVCenter
                    Layout.fillHeight: true
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
            Text {
                objectName: "folderPickerPathLine"
                text: "Pfad: /" + App.folder_picker_path
                color: "#c8ccd2"
                wrapMode: Text.NoWrap
                clip: true
                Layout.fillWidth: true
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            // Present only while there is a status; invisible, it takes no cell or spacing.
            Text {
                objectName: "folderPickerStatusLine"
                visible: App.folder_picker_status_text !== ""
                text: App.folder_picker_status_text
                color: "#c8ccd2"
                wrapMode: Text.NoWrap
                clip: true
                Layout.fillWidth: true
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            SettingsRow {
                objectName: "folderPickerUpRow"
                KButton {
                    objectName: "folderPickerUpButton"
                    text: "⬆ Übergeordnet"
                    Accessible.role: Accessible.Button
                    Accessible.name: text
                    onClicked: App.folder_picker_up()
                }
            }
            Repeater {
                objectName: "folderPickerEntries"
                model: App.folder_rows
                delegate: FolderPickerEntry {}
            }
            Item {
                objectName: "folderPickerSpacer"
                Layout.minimumHeight: 6
                Layout.maximumHeight: 6
                Layout.preferredHeight: 6
            }
            SettingsRow {
                objectName: "folderPickerBottomRow"
                alignment: SettingsRow.Alignment.Stretch
                KTextField {
                    id: nameField
                    objectName: "folderPickerNameField"
                    property bool edited: false
                    placeholderText: "Name für diesen Typ"
                    Accessible.role: Accessible.EditableText
                    Layout.minimumWidth: 160
                    Layout.fillWidth: true
                    text: App.folder_picker_type_name
                    // The first edit ends the binding: from then on the typed name stays.
                    onTextEdited: {
                        if (!edited) {
                            edited = true
                            text = text
                        }
                    }
                }
                KButton {
                    objectName: "folderPickerTakeButton"
                    text: "Diesen Ordner übernehmen"
                    highlighted: true
                    Accessible.role: Accessible.Button
                    Accessible.name: text
                    onClicked: App.folder_picker_take(nameField.text)
                }
            }
        }
    }
}
