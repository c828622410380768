import QtQuick
import QtQuick.Layouts

// One found dashboard: a click writes its url_path into the settings page's dashboard field.
KButton {
    id: entry
    required property int index
    required property string label
    required property string url_path

    objectName: "foundDashboardEntry"
    text: entry.label
    Layout.fillWidth: true
    Accessible.role: Accessible.Button
    Accessible.name: text
    onClicked: App.settings_ha_dashboard = entry.url_path
}
