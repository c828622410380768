import QtQuick

// Why a cancel did not take (the service refused it, or it did not reach the service), under the
// running copy's row, so that a copy that goes on after "✖ Abbrechen" says why. It wraps at the
// column's width and asks for no width of its own.
Item {
    objectName: "copyCancelLine"
    implicitWidth: 0
    implicitHeight: line.implicitHeight

    Text {
        id: line
        objectName: "copyCancelText"
        width: parent.width
        text: App.copy_cancel_text
        color: "#c8ccd2"
        wrapMode: Text.Wrap
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
