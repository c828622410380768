import QtQuick
import QtQuick.Layouts

// The dashboards the last listing found, one button each beside a fixed 220 px title. The
// settings page creates it while dashboard_rows has rows and sizes its width.
Item {
    id: list
    objectName: "FoundDashboardsList"
    implicitWidth: 8 + 220 + 12 + entries.implicitWidth + 8
    implicitHeight: Math.max(title.implicitHeight, entries.implicitHeight) + 16

    Text {
        id: title
        objectName: "foundDashboardsTitle"
        x: 8
        y: 8
        width: 220
        height: list.height - 16
        text: "Gefunden (klicken = übernehmen)"
        color: "#c8ccd2"
        wrapMode: Text.NoWrap
        clip: true
        verticalAlignment: Text.AlignVCenter
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    ColumnLayout {
        id: entries
        objectName: "foundDashboardsEntries"
        x: 240
        y: 8
        // As wide as the widest entry, but never past the panel's right padding.
        width: Math.max(32, Math.min(implicitWidth, list.width - 248))
        spacing: 4
        Repeater {
            model: App.dashboard_rows
            delegate: FoundDashboardEntry {}
        }
    }
}
