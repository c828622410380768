import QtQuick
import QtQuick.Controls

// The window's line edit: at least 32 px high. Bind `text` to a property and write it back in
// onTextEdited; never assign text imperatively, or the controller can no longer clear it.
TextField {
    implicitHeight: Math.max(32, contentHeight + topPadding + bottomPadding)
}
