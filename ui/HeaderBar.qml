import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The top band of the main page: title, status line and the four header buttons.
Rectangle {
    id: bar
    objectName: "headerBar"
    color: "#1a1e24"
    implicitHeight: 44
    // The status line may shrink to nothing, so only the title, the buttons, the spacings and the
    // paddings count: a long status line never widens the window.
    implicitWidth: 28 + 5 * 8 + Math.ceil(title.implicitWidth) + refreshButton.implicitWidth
                   + completenessButton.implicitWidth + browserButton.implicitWidth
                   + settingsButton.implicitWidth

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: 14
        anchors.rightMargin: 14
        anchors.topMargin: 8
        anchors.bottomMargin: 8
        spacing: 8

        Text {
            id: title
            objectName: "headerTitle"
            text: "Korvendal"
            color: "#ffffff"
            font.pixelSize: 16
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideNone
            // Never narrower than its name; takes whatever the status line and the buttons leave.
            Layout.fillWidth: true
            Layout.minimumWidth: Math.ceil(implicitWidth)
            Layout.preferredWidth: Math.ceil(implicitWidth)
            Layout.preferredHeight: 28
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        // Its natural width; shortened with an ellipsis when it would push the title or the
        // buttons out of the bar.
        Text {
            objectName: "headerStatus"
            text: App.status_text
            color: "#c8ccd2"
            verticalAlignment: Text.AlignVCenter
            wrapMode: Text.NoWrap
            elide: Text.ElideRight
            // fillWidth lets the layout shrink it below its natural width when space runs out.
            Layout.fillWidth: true
            Layout.preferredWidth: Math.ceil(implicitWidth)
            Layout.maximumWidth: Math.ceil(implicitWidth)
            Layout.minimumWidth: 0
            Layout.preferredHeight: 28
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        TooltipButton {
            id: refreshButton
            objectName: "refreshButton"
            text: "⟳ Aktualisieren"
            tooltipText: "Veranstaltungsliste aus Nextcloud neu laden"
            onClicked: App.refresh_events()
            Layout.preferredHeight: 28
            Layout.maximumHeight: 28
            Layout.minimumWidth: Math.max(32, implicitWidth)
        }
        TooltipButton {
            id: completenessButton
            objectName: "completenessButton"
            text: "✓ Vollständigkeit"
            tooltipText: "Kopierte Veranstaltungen mit der Quelle abgleichen (Anzahl + Größe)"
            buttonEnabled: App.usb_ready
            onClicked: App.check_completeness()
            Layout.preferredHeight: 28
            Layout.maximumHeight: 28
            Layout.minimumWidth: Math.max(32, implicitWidth)
        }
        TooltipButton {
            id: browserButton
            objectName: "browserButton"
            text: App.browser_button_label
            tooltipText: "Webseite anzeigen (z. B. Home-Assistant-Dashboard)"
            onClicked: App.open_browser()
            Layout.preferredHeight: 28
            Layout.maximumHeight: 28
            Layout.minimumWidth: Math.max(32, implicitWidth)
        }
        TooltipButton {
            id: settingsButton
            objectName: "settingsButton"
            text: "⚙ Einstellungen"
            tooltipText: "Einstellungen (passwortgeschützt)"
            onClicked: App.open_settings()
            Layout.preferredHeight: 28
            Layout.maximumHeight: 28
            Layout.minimumWidth: Math.max(32, implicitWidth)
        }
    }
}
