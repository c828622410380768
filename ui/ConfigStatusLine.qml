import QtQuick

// Where the event types and lists would be while the service cannot give its configuration
// ("Konfiguration nicht lesbar: …", the service's words): read whole, wrapped at the column's
// width, and asking for no width of its own.
Item {
    objectName: "configStatusLine"
    implicitWidth: 0
    implicitHeight: line.implicitHeight

    Text {
        id: line
        objectName: "configStatusText"
        width: parent.width
        text: App.config_status_text
        color: "#c8ccd2"
        wrapMode: Text.Wrap
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
