import QtQuick
import QtQuick.Layouts

// A horizontal row of the settings page: 8 px padding on every side, its children 8 px below
// its top and 16 px lower than it. Start rows keep their children at their preferred widths
// from the left, stretch rows share the whole width, end rows push the run to the right.
Item {
    id: frame
    enum Alignment { Start, Stretch, End }
    default property alias content: row.data
    property alias spacing: row.spacing
    property int alignment: SettingsRow.Alignment.Start
    // The narrowest the row can be without squeezing a child below its minimum.
    readonly property real minimumWidth: {
        let sum = 0
        let n = 0
        for (let i = 0; i < row.children.length; ++i) {
            const c = row.children[i]
            if (!c.visible)
                continue
            const m = c.Layout.minimumWidth
            sum += m > 0 ? m : c.implicitWidth
            ++n
        }
        return sum + row.spacing * Math.max(0, n - 1) + 16
    }

    Layout.fillWidth: true
    implicitWidth: row.implicitWidth + 16
    implicitHeight: row.implicitHeight + 16

    RowLayout {
        id: row
        y: 8
        height: frame.height - 16
        spacing: 8
        width: frame.alignment === SettingsRow.Alignment.Stretch
               ? frame.width - 16 : Math.min(implicitWidth, frame.width - 16)
        x: frame.alignment === SettingsRow.Alignment.End ? frame.width - 8 - width : 8
    }
}
