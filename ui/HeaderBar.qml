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
        // buttons out of the bar. A shortened line shows itself whole in a tooltip: after the
        // pointer rested on it for 500 ms (as on the header buttons), or at a tap (touch screens
        // have no pointer to rest).
        Text {
            id: status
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

            // The tooltip that is open now (null: none).
            property var tooltip: null
            property point pointer: Qt.point(0, 0)

            function showTooltip() {
                hideTooltip()
                if (!truncated)
                    return
                // Placed as every tooltip is: 8 px below the pointer, moved left only as far as
                // the window's edge needs.
                const t = statusTooltip.createObject(status, {
                    pointer: Qt.binding(function() { return status.pointer }),
                    text: Qt.binding(function() { return status.text }),
                    maximumTextWidth: Qt.binding(function() {
                        return Math.max(0, Math.min(640, status.Window.width - 34))
                    })
                })
                t.closed.connect(hideTooltip)
                tooltip = t
                t.open()
            }
            function hideTooltip() {
                const t = tooltip
                tooltip = null
                if (t) {
                    t.close()
                    t.destroy()
                }
            }
            // A shorter text may fit after all; a longer one follows in the open tooltip.
            onTruncatedChanged: if (!truncated) hideTooltip()

            HoverHandler {
                id: statusHover
                onHoveredChanged: {
                    if (hovered) {
                        status.pointer = point.position
                        statusDelay.restart()
                    } else {
                        statusDelay.stop()
                        status.hideTooltip()
                    }
                }
                onPointChanged: {
                    if (!hovered)
                        return
                    status.pointer = point.position
                    if (!status.tooltip)
                        statusDelay.restart()
                }
            }
            TapHandler {
                onTapped: function(eventPoint) {
                    if (status.tooltip) {
                        status.hideTooltip()
                        return
                    }
                    statusDelay.stop()
                    status.pointer = eventPoint.position
                    status.showTooltip()
                }
            }
            Timer {
                id: statusDelay
                interval: 500
                repeat: false
                onTriggered: if (statusHover.hovered) status.showTooltip()
            }
            Component {
                id: statusTooltip
                // A tap anywhere else closes it, as the pointer leaving does; a tap on the
                // status line itself is its TapHandler's.
                TooltipPopup { closePolicy: Popup.CloseOnPressOutsideParent }
            }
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
            // Not while a format owns the stick.
            buttonEnabled: App.usb_ready && !App.format_running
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
