import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The browser page: a 44 px top bar with "‹ Zurück" and, unless the kiosk flag hides it, the
// address row; below it the web view and the centred status line.
ColumnLayout {
    id: page
    objectName: "BrowserPage"
    spacing: 0

    Rectangle {
        objectName: "topBar"
        color: "#1a1e24"
        Layout.fillWidth: true
        Layout.preferredHeight: 44
        Layout.minimumHeight: 44
        Layout.maximumHeight: 44

        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 10
            anchors.rightMargin: 10
            anchors.topMargin: 8
            anchors.bottomMargin: 8
            spacing: 8

            KButton {
                objectName: "backButton"
                text: "‹ Zurück"
                Layout.preferredHeight: 28
                Layout.maximumHeight: 28
                // Alone in the bar it spans it.
                Layout.fillWidth: !urlEntry.active
                onClicked: App.close_browser()
                Accessible.role: Accessible.Button
                Accessible.name: text
                Accessible.onPressAction: clicked()
            }
            Loader {
                id: urlEntry
                objectName: "urlEntryCell"
                active: App.browser_navigation_enabled
                visible: active
                Layout.fillWidth: true
                Layout.preferredHeight: 28
                sourceComponent: Component { BrowserUrlEntry {} }
            }
        }
    }

    Rectangle {
        id: area
        objectName: "webViewArea"
        color: "#0e1013"
        Layout.fillWidth: true
        Layout.fillHeight: true

        Loader {
            objectName: "webViewCell"
            anchors.fill: parent
            // Built at the first address to show; without the browser host (a test of the bar
            // alone) never.
            active: typeof Browser !== "undefined" && Browser.view_wanted
            source: "BrowserWebView.qml"
        }

        Text {
            id: status
            objectName: "statusLine"
            visible: App.browser_status_text !== ""
            text: App.browser_status_text
            font.pixelSize: 15
            color: "#c8ccd2"
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            wrapMode: Text.WordWrap
            width: Math.min(implicitWidth, area.width)
            x: (area.width - width) / 2
            y: (area.height - height) / 2
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
}
