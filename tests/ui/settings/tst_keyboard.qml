import QtQuick
import QtTest
import "../common"
import Korvendal

Item {
    id: root
    width: 1024
    height: 320

    Component {
        id: keyboardComponent
        OnScreenKeyboard { width: 996; height: 280 }
    }
    SignalSpy { id: textSpy; signalName: "key_text" }
    SignalSpy { id: backSpy; signalName: "key_backspace" }

    UiTestCase {
        name: "OnScreenKeyboard"
        when: windowShown

        function keysOf(kb, rowName) {
            const row = findChild(kb, rowName)
            const layout = row.children[0]
            let out = []
            for (let i = 0; i < layout.children.length; ++i) {
                const c = layout.children[i]
                if (c.highlighted !== undefined && c.text !== undefined)
                    out.push(c)
            }
            return out
        }
        function labels(keys) { return keys.map(k => k.text).join("") }
        function make() {
            const kb = createTemporaryObject(keyboardComponent, root)
            textSpy.target = kb
            backSpy.target = kb
            textSpy.clear()
            backSpy.clear()
            return kb
        }

        function test_rows_of_10_11_11_9_1() {
            const kb = make()
            compare(keysOf(kb, "keyRow1").length, 10)
            compare(keysOf(kb, "keyRow2").length, 11)
            compare(keysOf(kb, "keyRow3").length, 11)
            const row4 = keysOf(kb, "keyRow4")
            compare(row4.length, 9)
            compare(row4[0].text, "⇧")
            compare(row4[1].text, "y")
            compare(row4[8].text, "⌫")
            compare(keysOf(kb, "keyRow5").length, 1)
            compare(keysOf(kb, "keyRow5")[0].text, "Leertaste")
            compare(labels(keysOf(kb, "keyRow2")), "qwertzuiopü")
            compare(kb.color, "#20252c")
            compare(kb.radius, 6)
        }

        function test_shift_relabels_every_letter_and_no_digit() {
            const kb = make()
            const letters = [].concat(keysOf(kb, "keyRow2"), keysOf(kb, "keyRow3"),
                                      keysOf(kb, "keyRow4").slice(1, 8))
            compare(letters.length, 29)
            const shiftKey = findChild(kb, "shiftKey")
            verify(!shiftKey.highlighted)
            mouseClick(shiftKey)
            verify(kb.shift)
            verify(shiftKey.highlighted)
            compare(labels(letters), "QWERTZUIOPÜASDFGHJKLÖÄYXCVBNM")
            compare(letters.map(k => k.Accessible.name).join(""), "QWERTZUIOPÜASDFGHJKLÖÄYXCVBNM")
            compare(labels(keysOf(kb, "keyRow1")), "1234567890")
            mouseClick(shiftKey)
            verify(!kb.shift)
            verify(!shiftKey.highlighted)
            compare(labels(letters), "qwertzuiopüasdfghjklöäyxcvbnm")
            compare(letters[0].Accessible.name, "q")
            compare(letters[0].Accessible.role, Accessible.Button)
        }

        function test_taps_send_what_the_key_shows() {
            const kb = make()
            const q = keysOf(kb, "keyRow2")[0]
            const ue = keysOf(kb, "keyRow2")[10]
            const one = keysOf(kb, "keyRow1")[0]
            mouseClick(q)
            mouseClick(findChild(kb, "shiftKey"))
            mouseClick(q)
            mouseClick(ue)
            mouseClick(ue)
            mouseClick(one)
            mouseClick(findChild(kb, "spaceKey"))
            verify(kb.shift)  // a toggle: still on after the letters
            compare(textSpy.count, 6)
            const sent = []
            for (let i = 0; i < textSpy.count; ++i)
                sent.push(textSpy.signalArguments[i][0])
            compare(sent.join("|"), "q|Q|Ü|Ü|1| ")
            mouseClick(findChild(kb, "backspaceKey"))
            compare(backSpy.count, 1)
            compare(textSpy.count, 6)
        }

        function test_keys_fill_their_row_less_the_padding() {
            const kb = make()
            const rows = ["keyRow1", "keyRow2", "keyRow3", "keyRow4", "keyRow5"]
            for (const name of rows) {
                const row = findChild(kb, name)
                for (const k of keysOf(kb, name)) {
                    const p = k.mapToItem(row, 0, 0)
                    compare(p.y, 8, name + " " + k.text)
                    compare(k.height, row.height - 16, name + " " + k.text)
                    verify(k.width >= 32)
                    verify(k.height >= 32)
                }
            }
            // The space bar fills its row.
            const space = findChild(kb, "spaceKey")
            compare(space.width, findChild(kb, "keyRow5").width - 16)
        }
    }
}
