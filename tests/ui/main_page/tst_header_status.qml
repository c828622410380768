import QtQuick
import QtQuick.Controls
import QtTest
import "../common"
import Korvendal

// The header's status line: a line too long for the bar is shortened, and shows itself whole in
// a tooltip, inside the window, after the pointer rested on it or at a tap.
Item {
    id: root
    width: 1024
    height: 600

    MainPage {
        id: page
        anchors.fill: parent
    }

    UiTestCase {
        name: "HeaderStatus"
        when: windowShown

        readonly property string longText: "Vollständigkeit: 4 von 4 unvollständig – "
            + "2026-12-13 Gottesdienst mit Abendmahl und Chor (3/5 Dateien), "
            + "2026-12-06 Gottesdienst zum zweiten Advent (0/4 Dateien), "
            + "2026-11-29 Gottesdienst zum ersten Advent mit Kindergottesdienst (2/6 Dateien), "
            + "2026-11-22 Ewigkeitssonntag (Quelle nicht lesbar)"

        function init() {
            App.status_text = ""
            mouseMove(root, 600, 400)
            tryVerify(() => status().tooltip === null, Patience)
        }
        function status() {
            return findChild(page, "headerStatus")
        }
        function box(tip) {
            return findChild(tip.background.parent, "tooltipBox")
        }
        function checkInsideWindow(tip) {
            const b = box(tip)
            const p = b.mapToItem(null, 0, 0)
            verify(p.x >= 0, "left edge at " + p.x)
            verify(p.x + b.width <= root.width, "right edge at " + (p.x + b.width))
            verify(p.y + b.height <= root.height, "bottom edge at " + (p.y + b.height))
        }

        function test_a_shortened_line_shows_whole_after_a_rest() {
            App.status_text = longText
            settled(page)
            const line = status()
            verify(line.truncated)
            mouseMove(line, 30, 10)
            tryVerify(() => line.tooltip !== null, Patience)
            const tip = line.tooltip
            compare(tip.text, longText)
            verify(tip.visible)
            // Wrapped onto several lines, as wide as a readable column.
            verify(box(tip).width <= 640 + 18)
            verify(findChild(tip.contentItem, "tooltipText").lineCount >= 2)
            fuzzyCompare(box(tip).height, findChild(tip.contentItem, "tooltipText").implicitHeight + 12, 1)
            checkInsideWindow(tip)
            // A text that changes while it is open shows in it.
            App.status_text = longText + " – neu geprüft"
            compare(tip.text, App.status_text)
            mouseMove(root, 600, 400)
            tryVerify(() => line.tooltip === null, Patience)
        }

        function test_a_tap_shows_it_and_a_second_tap_hides_it() {
            App.status_text = longText
            settled(page)
            const line = status()
            mouseClick(line, line.width - 4, 10)
            verify(line.tooltip !== null)
            checkInsideWindow(line.tooltip)
            mouseClick(line, line.width - 4, 10)
            tryVerify(() => line.tooltip === null, Patience)
            // A tap elsewhere closes it as well.
            mouseClick(line, 10, 10)
            verify(line.tooltip !== null)
            mouseClick(root, 600, 400)
            tryVerify(() => line.tooltip === null, Patience)
        }

        function test_a_line_that_fits_needs_no_tooltip() {
            App.status_text = "Aktualisiere …"
            settled(page)
            const line = status()
            verify(!line.truncated)
            mouseMove(line, 10, 10)
            // A rest longer than the one after which a shortened line shows whole: the pause is
            // what is tested.
            wait(900)
            compare(line.tooltip, null)
            mouseClick(line, 10, 10)
            compare(line.tooltip, null)
        }
    }
}
