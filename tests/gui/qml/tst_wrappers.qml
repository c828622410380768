import QtQuick
import QtTest
import Korvendal

TestCase {
    id: testCase
    name: "Wrappers"
    width: 400
    height: 300
    when: windowShown

    Component { id: spinBox; KSpinBox { from: 1; to: 65535; value: 8443 } }
    Component { id: button; KButton {} }
    Component { id: field; KTextField {} }
    Component { id: combo; KComboBox { model: ["a", "b"] } }

    function test_spin_box_shows_and_reads_plain_digits() {
        const s = createTemporaryObject(spinBox, testCase)
        compare(Number(8443).toLocaleString(Qt.locale(), "f", 0), "8.443")  // what the locale would show
        compare(s.contentItem.text, "8443")
        compare(s.valueFromText("12345", Qt.locale()), 12345)
        compare(s.valueFromText(" 80 ", Qt.locale()), 80)
        compare(s.valueFromText("70000", Qt.locale()), 65535)
        compare(s.valueFromText("8.443", Qt.locale()), 8443)  // not a number: keeps the value
        s.value = 100
        compare(s.valueFromText("8.443", Qt.locale()), 100)
    }

    function test_minimum_sizes() {
        const b = createTemporaryObject(button, testCase)
        verify(b.implicitWidth >= 32)
        verify(b.implicitHeight >= 32)
        verify(createTemporaryObject(field, testCase).implicitHeight >= 32)
        verify(createTemporaryObject(combo, testCase).implicitHeight >= 32)
    }
}
