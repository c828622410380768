import QtQuick

// The outcome of the last copy (a refusal, a failure, the last item) while no copy runs; without
// it a copy the service refused would never be seen.
Text {
    objectName: "copyOutcomeLine"
    text: App.copy_status_text
    color: "#c8ccd2"
    wrapMode: Text.Wrap
    Accessible.role: Accessible.StaticText
    Accessible.name: text
}
