import QtQuick

// The outcome of the last copy (a refusal, a failure, the last item) while no copy runs; without
// it a copy the service refused would never be seen. It wraps at the column's width and asks for
// no width of its own, so a long error never widens the window.
Item {
    objectName: "copyOutcomeLine"
    implicitWidth: 0
    implicitHeight: line.implicitHeight

    Text {
        id: line
        objectName: "copyOutcomeText"
        width: parent.width
        text: App.copy_status_text
        color: "#c8ccd2"
        wrapMode: Text.Wrap
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
