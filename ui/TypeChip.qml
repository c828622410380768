import QtQuick

// One button of the event type selector; the chip of the shown type has the accent look.
KButton {
    required property int index
    required property string modelData
    objectName: "typeChip" + index
    text: modelData
    highlighted: index === App.selected_type_index
    onClicked: App.select_event_type(index)
}
