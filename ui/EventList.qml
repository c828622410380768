import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The event column's list: a flat list of event rows (the main page puts the filter bar above
// it). A new row model keeps the scroll position, so a reload does not throw the user back to
// the top; a new filter choice starts at the top. The main page is built afresh after the event
// page ("⬇  Auswahl auf USB kopieren" starts a copy from there) and after the settings: the list
// comes back where the user left it, kept on the window.
ColumnLayout {
    id: column
    objectName: "EventList"
    spacing: 0

    ListView {
        id: list
        objectName: "eventListView"
        Layout.fillWidth: true
        Layout.fillHeight: true
        clip: true
        model: App.event_rows
        boundsBehavior: Flickable.StopAtBounds
        // Rows that scroll out of view are reused for the ones that scroll in.
        reuseItems: true
        // Only the rows on screen are built: a tap that shows thousands of rows builds no more
        // than a screenful of them.
        cacheBuffer: 0
        Accessible.role: Accessible.List
        ScrollBar.vertical: KScrollBar {
            id: vbar
            objectName: "eventListScrollBar"
        }
        // Rows follow the visible width, so this one shows only if they ever cannot.
        ScrollBar.horizontal: KScrollBar {
            objectName: "eventListHorizontalScrollBar"
        }
        delegate: EventRow {
            width: list.width - (vbar.needed ? vbar.width : 0)
        }

        // Where the window keeps the position across page changes (none outside a window).
        readonly property var keeper: ApplicationWindow.window
        property bool positionTaken: false
        onContentYChanged: {
            if (positionTaken && keeper && visible)
                keeper.eventListScrollY = contentY - originY
        }
        Component.onCompleted: Qt.callLater(takeKeptPosition)
        function takeKeptPosition() {
            if (keeper && keeper.eventListScrollY > 0) {
                keptY = keeper.eventListScrollY
                restorePosition()
            }
            positionTaken = true
        }

        // How far the view was scrolled from the first row when the rows were replaced.
        property real keptY: 0
        property bool filterPicked: false
        // The model changes the rows in place (the delegates stay). Rows that come or go above
        // the view move the list's origin, so the position is kept as a distance from the first
        // row, as a new list would have it.
        Connections {
            target: App.event_rows
            function onAbout_to_replace() {
                list.keptY = list.contentY - list.originY
            }
            function onReplaced() {
                Qt.callLater(list.restorePosition)
            }
        }
        Connections {
            target: App
            function onSelected_type_indexChanged() { list.filterPicked = true }
            function onYear_indexChanged() { list.filterPicked = true }
            function onMonth_indexChanged() { list.filterPicked = true }
        }
        function restorePosition() {
            if (filterPicked) {
                filterPicked = false
                positionViewAtBeginning()
                return
            }
            forceLayout()
            const most = Math.max(0, contentHeight - height)
            contentY = originY + Math.min(Math.max(keptY, 0), most)
        }
    }
}
