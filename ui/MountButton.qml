import QtQuick

KButton {
    objectName: "mountButton"
    text: "USB einbinden"
    onClicked: App.request_mount_usb()
}
