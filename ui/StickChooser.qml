import QtQuick
import QtQuick.Controls

// Picks one of several mounted sticks. The index is bound both ways to usb_device_index; a new
// list from the controller resets a combo box's index, so it is taken from the property again.
KComboBox {
    id: chooser
    objectName: "stickChooser"
    model: App.usb_devices
    currentIndex: App.usb_device_index
    onModelChanged: currentIndex = Qt.binding(function() { return App.usb_device_index })
    onCountChanged: currentIndex = Qt.binding(function() { return App.usb_device_index })
    onActivated: function(index) {
        App.usb_device_index = index
        App.select_usb_device(index)
    }
}
