pragma Singleton
import QtQuick

// The window's one slot for the cancel-copy dialog: an opening closes the open dialog first.
// It lives as long as the window's engine, so the dialog outlives the progress row.
QtObject {
    property var dialog: null
    property Component component: Component {
        CancelCopyDialog {}
    }

    function open(overlay) {
        close()
        dialog = component.createObject(overlay)
        dialog.open()
    }

    // Takes the dialog out of the slot and closes it; nothing when the slot is empty.
    function close() {
        const old = dialog
        dialog = null
        if (old)
            old.close()
    }
}
