import QtQuick
import QtQuick.Controls

// The window's combo box: at least 32 px high. Replacing the model resets currentIndex, so bind
// currentIndex to its property again and raise callbacks from onActivated (user picks only).
ComboBox {
    implicitHeight: Math.max(32, implicitContentHeight + topPadding + bottomPadding)
}
