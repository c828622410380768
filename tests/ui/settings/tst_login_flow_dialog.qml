import QtQuick
import QtTest
import "../common"
import Korvendal

Item {
    id: root
    width: 1024
    height: 600

    Component {
        id: pageComponent
        SettingsPage { width: root.width; height: root.height }
    }
    Component {
        id: dialogComponent
        LoginFlowDialog { width: 600 }
    }

    UiTestCase {
        name: "LoginFlowDialog"
        when: windowShown

        // The window object is shared with the other files' tests: leave it as found.
        function cleanup() { init() }
        function init() {
            App.login_flow_url = ""
            Calls.take()
        }
        function topOf(item) { return item.mapToItem(root, 0, 0).y }
        function xIn(item) { return item.mapToItem(root, 0, 0).x }

        function test_exists_exactly_while_the_link_is_not_empty() {
            const p = createTemporaryObject(pageComponent, root)
            const cell = findChild(p, "loginFlowDialogCell")
            const below = findChild(p, "homeAssistantTitle")
            const yWithout = topOf(below)
            verify(!cell.item)
            verify(!cell.visible)
            // Blanks count as a link.
            App.login_flow_url = " "
            verify(cell.item !== null)
            App.login_flow_url = "https://cloud.example/login/v2/flow/Zx8"
            const dialog = cell.item
            settled(p)
            // 14 px in from the content area, 28 px narrower; the texts 44 px narrower.
            compare(xIn(dialog), 14)
            compare(dialog.width, 1024 - 28)
            compare(findChild(dialog, "loginFlowLink").width, 1024 - 44)
            compare(findChild(dialog, "loginFlowInstruction").width, 1024 - 44)
            verify(topOf(below) > yWithout)
            // A new link replaces the text in place.
            App.login_flow_url = "https://cloud.example/login/v2/flow/Neu"
            compare(cell.item, dialog)
            compare(findChild(dialog, "loginFlowLink").text, "https://cloud.example/login/v2/flow/Neu")
            App.login_flow_url = ""
            verify(!cell.item)
            settled(p)
            compare(topOf(below), yWithout)
        }

        function test_texts_colours_and_accessibility() {
            App.login_flow_url = "https://cloud.example/flow"
            const d = createTemporaryObject(dialogComponent, root)
            const instruction = findChild(d, "loginFlowInstruction")
            const link = findChild(d, "loginFlowLink")
            const button = findChild(d, "loginFlowOpenButton")
            compare(instruction.text, "Diesen Link im Browser bestätigen:")
            compare(String(instruction.color), "#c8ccd2")
            compare(String(link.color), "#7fa6ff")
            compare(instruction.Accessible.role, Accessible.StaticText)
            compare(instruction.Accessible.name, "Diesen Link im Browser bestätigen:")
            compare(link.Accessible.role, Accessible.StaticText)
            compare(link.Accessible.name, "https://cloud.example/flow")
            compare(button.Accessible.role, Accessible.Button)
            compare(button.Accessible.name, "Im Browser öffnen")
            verify(!button.highlighted)
            // Padding 8, spacing 4, the button 8 in from its row.
            compare(instruction.x + instruction.parent.x, 8)
            compare(instruction.y + instruction.parent.y, 8)
            // The row sits 8 px in and holds the button 8 px further in.
            compare(button.mapToItem(d, 0, 0).x, 16)
            compare(d.implicitHeight, 8 + instruction.height + 4 + link.height + 4
                    + button.height + 16 + 8)
        }

        function test_a_long_link_wraps_and_pushes_the_button_down() {
            App.login_flow_url = "https://cloud.example/login"
            const d = createTemporaryObject(dialogComponent, root)
            const link = findChild(d, "loginFlowLink")
            const button = findChild(d, "loginFlowOpenButton")
            const oneLine = link.height
            const buttonY = button.mapToItem(d, 0, 0).y
            App.login_flow_url = "https://cloud.example/index.php/login/v2/flow/"
                    + "Q2x8kP0aLm3nB7vR4tY9wE1sD6fG5hJ2kL8zX3cV7bN0mQ4wE9rT1yU6iO3pA5sD8fG2hJ7kL0"
                    + "zX4cV9bN1mQ6wE3rT8yU2iO7pA0sD5fG9hJ4kL1zX6cV3bN8mQ2wE7rT0yU5iO9pA4sD1fG6hJ"
            settled(d)
            verify(link.lineCount >= 2, "lines: " + link.lineCount)
            verify(link.height > oneLine)
            verify(link.contentWidth <= link.width)
            verify(button.mapToItem(d, 0, 0).y > buttonY)
        }

        function test_the_button_hands_the_current_link_to_open_external() {
            App.login_flow_url = "https://cloud.example/flow/1"
            const d = createTemporaryObject(dialogComponent, root)
            const button = findChild(d, "loginFlowOpenButton")
            mouseClick(button)
            mouseClick(button)
            App.login_flow_url = "https://cloud.example/flow/2"
            mouseClick(button)
            compare(Calls.take(), ["open_external(https://cloud.example/flow/1)",
                                   "open_external(https://cloud.example/flow/1)",
                                   "open_external(https://cloud.example/flow/2)"])
        }
    }
}
