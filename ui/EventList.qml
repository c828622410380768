import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The event column's list: a flat list of event rows (the main page puts the filter bar above
// it). A new row model keeps the scroll position, so a reload does not throw the user back to
// the top; a new filter choice starts at the top.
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

        property real keptY: 0
        property int keptRows: 0
        property bool filterPicked: false
        Connections {
            target: App.event_rows
            function onModelAboutToBeReset() {
                list.keptY = list.contentY
            }
            function onModelReset() {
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
            const top = originY
            const bottom = Math.max(top, originY + contentHeight - height)
            contentY = Math.min(Math.max(keptY, top), bottom)
        }
    }
}
