import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The row above the event list that chooses what it shows: a year and, for event types viewed by
// month, a month. The choices live in App (year_index, month_index); a pick raises the callback
// with the entry's text.
Item {
    id: bar
    objectName: "EventFilterBar"
    implicitWidth: row.implicitWidth + 16
    implicitHeight: row.implicitHeight + 16

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.margins: 8
        spacing: 16

        Text {
            objectName: "yearLabel"
            text: "Jahr"
            color: "#c8ccd2"
            verticalAlignment: Text.AlignVCenter
            Layout.fillHeight: true
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        KComboBox {
            id: yearCombo
            objectName: "yearCombo"
            model: App.year_names
            currentIndex: App.year_index
            Layout.minimumWidth: 160
            Layout.preferredWidth: Math.max(160, implicitWidth)
            Layout.fillHeight: true
            Accessible.role: Accessible.ComboBox
            Accessible.name: "Jahr"
            // A new model resets the index: take it from App again.
            onModelChanged: currentIndex = Qt.binding(function () { return App.year_index })
            onActivated: function (index) {
                App.year_index = index
                App.select_year_filter(textAt(index))
            }
        }
        Loader {
            objectName: "monthLabelCell"
            active: App.month_filter_visible
            visible: active
            Layout.fillHeight: true
            sourceComponent: Component {
                Text {
                    objectName: "monthLabel"
                    text: "Monat"
                    color: "#c8ccd2"
                    verticalAlignment: Text.AlignVCenter
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
        }
        Loader {
            objectName: "monthComboCell"
            active: App.month_filter_visible
            visible: active
            Layout.minimumWidth: 160
            Layout.preferredWidth: item ? Math.max(160, item.implicitWidth) : 160
            Layout.fillHeight: true
            sourceComponent: Component {
                KComboBox {
                    objectName: "monthCombo"
                    model: App.month_names
                    currentIndex: App.month_index
                    Accessible.role: Accessible.ComboBox
                    Accessible.name: "Monat"
                    onModelChanged: currentIndex = Qt.binding(function () { return App.month_index })
                    onActivated: function (index) {
                        App.month_index = index
                        App.rebuild_event_list(textAt(index))
                    }
                }
            }
        }
        // The room left over stays empty after the last choice.
        Item { Layout.fillWidth: true }
    }
}
