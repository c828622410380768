import QtQuick
import QtTest
import Korvendal

Item {
    id: root
    width: 1024
    height: 600

    Component {
        id: pageComponent
        BrowserPage { width: 1024; height: 600 }
    }

    TestCase {
        name: "BrowserPage"
        when: windowShown

        function init() {
            App.browser_url = ""
            App.browser_status_text = ""
            App.browser_navigation_enabled = true
            Calls.clear()
        }

        function makePage() {
            var page = createTemporaryObject(pageComponent, root)
            verify(page)
            waitForRendering(page)
            return page
        }

        function test_barWithAddressRow() {
            var page = makePage()
            var back = findChild(page, "backButton")
            var field = findChild(page, "urlField")
            var open = findChild(page, "openButton")
            verify(back && field && open)
            compare(back.Accessible.role, Accessible.Button)
            compare(back.Accessible.name, "\u2039 Zur\u00fcck")
            compare(open.Accessible.role, Accessible.Button)
            compare(open.Accessible.name, "\u00d6ffnen")
            compare(field.Accessible.role, Accessible.EditableText)
            compare(field.Accessible.name, "URL, z. B. http://homeassistant.local:8123")
            compare(field.placeholderText, "URL, z. B. http://homeassistant.local:8123")

            var b = back.mapToItem(page, 0, 0)
            compare(b.x, 10)
            compare(b.y, 8)
            compare(back.height, 28)
            var f = field.mapToItem(page, 0, 0)
            compare(f.x, b.x + back.width + 8)
            compare(f.y, 8)
            compare(field.height, 28)
            verify(field.width >= 160)
            var o = open.mapToItem(page, 0, 0)
            compare(o.x, f.x + field.width + 8)
            compare(o.x + open.width, 1024 - 10)
            var area = findChild(page, "webViewArea")
            compare(area.mapToItem(page, 0, 0).y, 44)
            compare(area.height, 600 - 44)
        }

        function test_fieldFollowsTheAddressUntilEdited() {
            var page = makePage()
            var field = findChild(page, "urlField")
            var open = findChild(page, "openButton")
            App.browser_url = "http://a.test/"
            compare(field.text, "http://a.test/")
            mouseClick(open)
            compare(Calls.list, ["open_url:http://a.test/"])
            field.forceActiveFocus()
            field.cursorPosition = field.text.length
            keyClick(Qt.Key_X)
            compare(field.text, "http://a.test/x")
            App.browser_url = "http://b.test/"
            compare(field.text, "http://a.test/x")
            keyClick(Qt.Key_Return)
            compare(Calls.list, ["open_url:http://a.test/", "open_url:http://a.test/x"])
            // A new page follows the address again.
            var again = makePage()
            compare(findChild(again, "urlField").text, "http://b.test/")
        }

        function test_kioskBarHasOnlyBackSpanningIt() {
            App.browser_navigation_enabled = false
            var page = makePage()
            var back = findChild(page, "backButton")
            compare(findChild(page, "urlField"), null)
            compare(findChild(page, "openButton"), null)
            compare(back.mapToItem(page, 0, 0).x, 10)
            compare(back.width, 1024 - 20)
            mouseClick(back)
            compare(Calls.list, ["close_browser"])
        }

        function test_statusLineCentredWhileNotEmpty() {
            var page = makePage()
            var status = findChild(page, "statusLine")
            var area = findChild(page, "webViewArea")
            verify(!status.visible)
            App.browser_status_text = "Lade Seite \u2026"
            verify(status.visible)
            compare(status.Accessible.role, Accessible.StaticText)
            compare(status.Accessible.name, "Lade Seite \u2026")
            compare(status.x, (area.width - status.width) / 2)
            compare(status.y, (area.height - status.height) / 2)
            App.browser_status_text = "Seiten-Prozess abgest\u00fcrzt: Absturz (Code 9)\n\u201e\u00d6ffnen\u201c l\u00e4dt neu."
            compare(status.lineCount, 2)
            App.browser_status_text = ""
            verify(!status.visible)
        }
    }
}
