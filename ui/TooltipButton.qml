import QtQuick
import QtQuick.Controls

// A push button that explains itself: when the pointer has rested on it for 500 ms (every move
// restarts the wait) a tooltip opens 8 px below the pointer, moved left only as far as it must to
// stay whole inside the window; it closes when the pointer leaves.
// The hover area sits on an always-enabled wrapper, so a disabled button still shows its tooltip.
//
//   TooltipButton {
//       text: "☰"
//       tooltipText: "Einzelbeiträge anzeigen"
//       buttonEnabled: App.usb_ready          // not `enabled`: that would switch the hover off
//       onClicked: App.show_event_items(index)
//   }
Item {
    id: root

    property alias text: button.text
    property alias highlighted: button.highlighted
    property string tooltipText
    property bool buttonEnabled: true
    property int hoverDelay: 500
    // Tests and hosts may read these; the tooltip that is open now (null when none).
    readonly property alias button: button
    readonly property var openTooltip: tooltip
    readonly property bool tooltipShown: shown

    signal clicked()

    property var tooltip: null
    property bool shown: false
    property point pointer: Qt.point(0, 0)

    implicitWidth: button.implicitWidth
    implicitHeight: button.implicitHeight
    Accessible.ignored: true

    KButton {
        id: button
        anchors.fill: parent
        enabled: root.buttonEnabled
        onClicked: root.clicked()
    }

    HoverHandler {
        id: hover
        onHoveredChanged: {
            if (hovered) {
                root.pointer = point.position
                delay.restart()
            } else {
                delay.stop()
                if (root.shown) {
                    root.shown = false
                    root.hideTooltip()
                }
            }
        }
        onPointChanged: {
            if (!hovered)
                return
            root.pointer = point.position
            if (!root.shown)
                delay.restart()
        }
    }

    Timer {
        id: delay
        interval: root.hoverDelay
        repeat: false
        onTriggered: {
            if (hover.hovered) {
                root.shown = true
                root.showTooltip()
            }
        }
    }

    Component {
        id: tooltipComponent
        TooltipPopup {}
    }

    function showTooltip() {
        hideTooltip()
        // A child of the button's wrapper, so it goes when the button goes (a page switch).
        // It stays 8 px below the pointer's last position while the pointer moves on the button.
        tooltip = tooltipComponent.createObject(root, {
            pointer: Qt.binding(function() { return root.pointer }),
            text: Qt.binding(function() { return root.tooltipText })
        })
        tooltip.open()
    }

    // As when the pointer leaves: no tooltip and no wait for one (a list row put aside for reuse).
    function dismiss() {
        delay.stop()
        shown = false
        hideTooltip()
    }

    function hideTooltip() {
        const t = tooltip
        tooltip = null
        if (t) {
            t.close()
            t.destroy()
        }
    }
}
