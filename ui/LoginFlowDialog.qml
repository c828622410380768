import QtQuick
import QtQuick.Layouts

// The Login Flow link while a Nextcloud login waits for its confirmation in a browser. The
// settings page creates it while login_flow_url is not empty and sizes its width.
Item {
    id: dialog
    objectName: "LoginFlowDialog"
    implicitWidth: Math.max(instruction.implicitWidth, buttonRow.implicitWidth) + 16
    implicitHeight: column.implicitHeight + 16

    ColumnLayout {
        id: column
        x: 8
        y: 8
        width: dialog.width - 16
        spacing: 4

        Text {
            id: instruction
            objectName: "loginFlowInstruction"
            text: "Diesen Link im Browser bestätigen:"
            color: "#c8ccd2"
            wrapMode: Text.NoWrap
            Layout.fillWidth: true
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Text {
            objectName: "loginFlowLink"
            text: App.login_flow_url
            color: "#7fa6ff"
            // Words first; a token longer than the line is broken rather than cut off.
            wrapMode: Text.WrapAtWordBoundaryOrAnywhere
            Layout.fillWidth: true
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        SettingsRow {
            id: buttonRow
            objectName: "loginFlowButtonRow"
            KButton {
                objectName: "loginFlowOpenButton"
                text: "Im Browser öffnen"
                Accessible.role: Accessible.Button
                Accessible.name: text
                onClicked: App.open_external(App.login_flow_url)
            }
        }
    }
}
