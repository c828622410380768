import QtQuick
import QtTest
import Korvendal

// The tooltip push button on its own: rest time restarted by moves, place below the pointer,
// shown on a disabled button, closed on leave, gone with its button, clicks pass through.
TestCase {
    id: testCase
    name: "TooltipButton"
    width: 600
    height: 300
    when: windowShown

    Component {
        id: buttonComponent
        TooltipButton {
            x: 50
            y: 40
            text: "⚙ Einstellungen"
            tooltipText: "Einstellungen (passwortgeschützt)"
        }
    }
    SignalSpy { id: clicks; signalName: "clicked" }

    function rest(b, x, y) {
        mouseMove(testCase, 400, 250)
        mouseMove(b, x, y)
    }

    function test_shows_after_rest_below_the_pointer() {
        const b = createTemporaryObject(buttonComponent, testCase)
        rest(b, 12, 7)
        wait(300)
        compare(b.openTooltip, null)
        mouseMove(b, 14, 9)  // restarts the wait
        wait(300)
        compare(b.openTooltip, null)
        tryVerify(function() { return b.openTooltip !== null }, 1000)
        compare(b.openTooltip.x, 14)
        compare(b.openTooltip.y, 9 + 8)
        compare(b.openTooltip.text, "Einstellungen (passwortgeschützt)")
        // A longer text gives a wider tooltip, not a second line.
        const w = b.openTooltip.width
        b.tooltipText = "Einstellungen (passwortgeschützt) und noch viel mehr Text"
        verify(b.openTooltip.width > w)
        mouseMove(testCase, 400, 250)
        compare(b.openTooltip, null)
    }

    function test_disabled_button_shows_it_and_ignores_clicks() {
        const b = createTemporaryObject(buttonComponent, testCase, { buttonEnabled: false })
        clicks.target = b
        clicks.clear()
        rest(b, 10, 10)
        tryVerify(function() { return b.openTooltip !== null }, 1500)
        mouseClick(b, 10, 10)
        compare(clicks.count, 0)
        b.buttonEnabled = true
        mouseClick(b, 10, 10)
        compare(clicks.count, 1)
        verify(b.openTooltip !== null)  // a click does not close it
    }

    function test_quick_crossing_shows_nothing() {
        const b = createTemporaryObject(buttonComponent, testCase)
        rest(b, 10, 10)
        wait(400)
        mouseMove(testCase, 400, 250)
        wait(300)
        compare(b.openTooltip, null)
        verify(!b.tooltipShown)
    }
}
