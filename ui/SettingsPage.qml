import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Every setting the window may change, in one scrolling column. The page holds no state beyond
// its widgets: two-way fields live in App, "Server-URL" and "Cache-Pfad" only take their first
// text from it and hand what is typed to save_settings (and connect_nextcloud).
Item {
    id: page
    objectName: "SettingsPage"

    // The page goes while the folder picker is open; the window hands the position back when it
    // builds the page again (see Main.qml).
    signal folderPickerOpening(real scrollY)

    // The list last edited ("types", "holidays", none ""): the status line shows beside it too,
    // so a failed store is seen where the list is, not only beside "Speichern".
    property string editedList: ""

    // Scrolls to `y` once the content is tall enough for it (the column fills in after the page
    // is built); a scroll by the user first drops the wish.
    property real pendingScrollY: -1
    function scrollTo(y) {
        pendingScrollY = y
        applyPendingScroll()
    }
    function applyPendingScroll() {
        if (pendingScrollY < 0)
            return
        const flick = view.contentItem
        const most = flick.contentHeight - flick.height
        if (flick.height <= 0 || most <= 0)
            return
        flick.contentY = Math.min(pendingScrollY, most)
        if (most >= pendingScrollY)
            pendingScrollY = -1
    }
    Connections {
        target: view.contentItem
        function onContentHeightChanged() {
            page.applyPendingScroll()
            if (page.saveRevealPending)
                Qt.callLater(page.revealSaveButton)
        }
        function onHeightChanged() { page.applyPendingScroll() }
        function onMovementStarted() {
            page.pendingScrollY = -1
            page.saveRevealPending = false
        }
    }

    // After "Speichern" its result line comes in above the button and may push it past the lower
    // edge: for a moment every change of the content's height scrolls as little as needed to show
    // the button whole again.
    property bool saveRevealPending: false
    function saveClicked() {
        saveRevealPending = true
        saveRevealEnd.restart()
        Qt.callLater(revealSaveButton)
    }
    Timer {
        id: saveRevealEnd
        interval: 500
        onTriggered: page.saveRevealPending = false
    }
    function revealSaveButton() {
        const flick = view.contentItem
        const bottom = saveButton.mapToItem(flick.contentItem, 0, saveButton.height).y + 8
        if (bottom > flick.contentY + flick.height)
            flick.contentY = Math.max(0, bottom - flick.height)
    }

    ScrollView {
        id: view
        objectName: "settingsScrollView"
        anchors.fill: parent
        clip: true
        // As the lists: in view whenever the content does not fit, not only while it moves.
        ScrollBar.vertical: KScrollBar {
            objectName: "settingsScrollBar"
            parent: view
            x: view.mirrored ? 0 : view.width - width
            y: view.topPadding
            height: view.availableHeight - (view.ScrollBar.horizontal.needed ? 14 : 0)
        }
        ScrollBar.horizontal: KScrollBar {
            objectName: "settingsHorizontalScrollBar"
            parent: view
            x: view.leftPadding
            y: view.height - height
            width: view.availableWidth - (view.ScrollBar.vertical.needed ? 14 : 0)
        }
        // The content is only as wide as the visible area unless a row cannot be squeezed that
        // far; the scroll bars lie over the content and do not narrow it.
        Item {
            implicitWidth: Math.max(view.width, column.minimumWidth + 28)
            implicitHeight: column.implicitHeight + 28
            width: implicitWidth
            height: Math.max(view.height, implicitHeight)

            ColumnLayout {
                id: column
                objectName: "settingsColumn"
                x: 14
                y: 14
                width: parent.width - 28
                spacing: 12

                readonly property real minimumWidth: {
                    let widest = 0
                    for (let i = 0; i < children.length; ++i) {
                        const c = children[i]
                        if (!c.visible)
                            continue
                        const m = c.minimumWidth !== undefined ? c.minimumWidth : 0
                        widest = Math.max(widest, m)
                    }
                    return widest
                }

                // Header and the site's address.
                SettingsRow {
                    objectName: "headerRow"
                    spacing: 12
                    KButton {
                        objectName: "settingsBackButton"
                        text: "‹ Zurück"
                        Accessible.name: text
                        onClicked: App.leave_settings()
                    }
                    Text {
                        text: "Einstellungen"
                        font.pixelSize: 18
                        color: "#ffffff"
                        verticalAlignment: Text.AlignVCenter
                        Layout.fillHeight: true
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                }
                SettingsRow {
                    objectName: "webUiRow"
                    KButton {
                        objectName: "webUiButton"
                        text: "🌐 WebUI im Browser öffnen"
                        Accessible.name: text
                        // The port as it stands now, saved or not, in plain digits.
                        onClicked: App.open_external("https://localhost:" + String(App.settings_https_port) + "/")
                    }
                }

                // General settings, no title.
                SettingsRow {
                    objectName: "httpsPortRow"
                    spacing: 12
                    FieldLabel { text: "HTTPS-Port" }
                    KSpinBox {
                        objectName: "httpsPortField"
                        from: 1; to: 65535
                        Layout.minimumWidth: 128
                        value: App.settings_https_port
                        onValueModified: App.settings_https_port = value
                    }
                }
                SettingsRow {
                    objectName: "concurrencyRow"
                    spacing: 12
                    FieldLabel { text: "Gleichzeitige Anfragen" }
                    KSpinBox {
                        objectName: "concurrencyField"
                        from: 1; to: 16
                        Layout.minimumWidth: 128
                        value: App.settings_concurrency
                        onValueModified: App.settings_concurrency = value
                    }
                }
                SettingsRow {
                    objectName: "updateHourRow"
                    spacing: 12
                    FieldLabel { text: "Update-Stunde (0–23)" }
                    KSpinBox {
                        objectName: "updateHourField"
                        from: 0; to: 23
                        Layout.minimumWidth: 128
                        value: App.settings_update_hour
                        onValueModified: App.settings_update_hour = value
                    }
                }
                CheckBox {
                    objectName: "autoradioCheck"
                    text: "Autoradio-Optimierung als Standard"
                    Layout.fillWidth: true
                    checked: App.settings_autoradio_default
                    onToggled: App.settings_autoradio_default = checked
                }
                CheckBox {
                    objectName: "autoInstallCheck"
                    text: "Updates automatisch installieren"
                    Layout.fillWidth: true
                    checked: App.settings_auto_install
                    onToggled: App.settings_auto_install = checked
                }

                // The local cache.
                SectionSpacer {}
                SectionTitle { objectName: "cacheTitle"; text: "Lokaler Cache" }
                SettingsRow {
                    objectName: "cachePathRow"
                    spacing: 12
                    FieldLabel { text: "Cache-Pfad" }
                    KTextField {
                        id: cachePath
                        objectName: "cachePathField"
                        placeholderText: "z. B. /var/cache/korvendal"
                        Layout.minimumWidth: 160
                        Layout.preferredWidth: 320
                        text: App.settings_cache_path
                    }
                }
                SettingsRow {
                    objectName: "cacheUpperRow"
                    spacing: 12
                    FieldLabel { text: "Obergrenze (GiB)" }
                    KSpinBox {
                        objectName: "cacheUpperField"
                        from: 0; to: 100000
                        Layout.minimumWidth: 128
                        value: App.settings_cache_upper_gib
                        onValueModified: App.settings_cache_upper_gib = value
                    }
                }
                SettingsRow {
                    objectName: "cacheLowerRow"
                    spacing: 12
                    FieldLabel { text: "Untergrenze (GiB)" }
                    KSpinBox {
                        objectName: "cacheLowerField"
                        from: 0; to: 100000
                        Layout.minimumWidth: 128
                        value: App.settings_cache_lower_gib
                        onValueModified: App.settings_cache_lower_gib = value
                    }
                }
                SettingsRow {
                    objectName: "weightAgeRow"
                    spacing: 12
                    FieldLabel { text: "Gewicht Alter (0–100)" }
                    KSpinBox {
                        objectName: "weightAgeField"
                        from: 0; to: 100
                        Layout.minimumWidth: 128
                        value: App.settings_weight_age
                        onValueModified: App.settings_weight_age = value
                    }
                }
                SettingsRow {
                    objectName: "weightUsageRow"
                    spacing: 12
                    FieldLabel { text: "Gewicht Nutzung (0–100)" }
                    KSpinBox {
                        objectName: "weightUsageField"
                        from: 0; to: 100
                        Layout.minimumWidth: 128
                        value: App.settings_weight_usage
                        onValueModified: App.settings_weight_usage = value
                    }
                }

                // Event types.
                SectionSpacer {}
                SectionTitle {
                    objectName: "eventTypesTitle"
                    text: "Veranstaltungstypen (Name ⇄ Nextcloud-Ordner, je eigener Regex-Filter)"
                }
                Repeater {
                    objectName: "eventTypeRows"
                    model: App.event_type_rows
                    delegate: EventTypeListItem { onEdited: page.editedList = "types" }
                }
                SettingsRow {
                    objectName: "newEventTypeRow"
                    alignment: SettingsRow.Alignment.Stretch
                    KTextField {
                        objectName: "newTypeNameField"
                        placeholderText: "Name (z. B. Gottesdienste)"
                        Layout.fillWidth: true
                        Layout.minimumWidth: 160
                        Layout.preferredWidth: 160
                        text: App.new_event_type_name
                        onTextEdited: App.new_event_type_name = text
                    }
                    KTextField {
                        objectName: "newTypeFolderField"
                        placeholderText: "z. B. /Gottesdienste"
                        Layout.fillWidth: true
                        Layout.minimumWidth: 160
                        Layout.preferredWidth: 160
                        text: App.new_event_type_folder
                        onTextEdited: App.new_event_type_folder = text
                    }
                    KTextField {
                        objectName: "newTypeFilterField"
                        placeholderText: "Regex-Filter (optional, z. B. ^Gottesdienst)"
                        Layout.fillWidth: true
                        Layout.minimumWidth: 160
                        Layout.preferredWidth: 160
                        text: App.new_event_type_filter
                        onTextEdited: App.new_event_type_filter = text
                    }
                    KButton {
                        objectName: "addEventTypeButton"
                        text: "Hinzufügen"
                        Accessible.name: text
                        onClicked: {
                            page.editedList = "types"
                            App.add_event_type(App.new_event_type_name,
                                               App.new_event_type_folder,
                                               App.new_event_type_filter)
                        }
                    }
                }
                Loader {
                    objectName: "eventTypesStatusCell"
                    active: page.editedList === "types" && App.settings_status_text !== ""
                    visible: active
                    Layout.fillWidth: true
                    sourceComponent: Component {
                        SettingsStatusLine { text: App.settings_status_text }
                    }
                }
                SettingsRow {
                    objectName: "folderChoiceRow"
                    KButton {
                        objectName: "folderPickerButton"
                        text: "📁 Ordner in Nextcloud wählen …"
                        Accessible.name: text
                        onClicked: {
                            page.folderPickerOpening(view.contentItem.contentY)
                            App.open_folder_picker()
                        }
                    }
                }

                // Holidays.
                SectionSpacer {}
                SectionTitle {
                    objectName: "holidaysTitle"
                    text: "Feiertage (aktivierte werden in der Liste markiert)"
                }
                Repeater {
                    objectName: "holidayRows"
                    model: App.holiday_rows
                    delegate: HolidayListItem { onEdited: page.editedList = "holidays" }
                }
                SettingsRow {
                    objectName: "newHolidayRow"
                    alignment: SettingsRow.Alignment.Stretch
                    KTextField {
                        objectName: "newHolidayDateField"
                        placeholderText: "Datum (JJJJ-MM-TT)"
                        Layout.fillWidth: true
                        Layout.minimumWidth: 160
                        Layout.preferredWidth: 160
                        text: App.new_holiday_date
                        onTextEdited: App.new_holiday_date = text
                    }
                    KTextField {
                        objectName: "newHolidayNameField"
                        placeholderText: "Name (z. B. Karfreitag)"
                        Layout.fillWidth: true
                        Layout.minimumWidth: 160
                        Layout.preferredWidth: 160
                        text: App.new_holiday_name
                        onTextEdited: App.new_holiday_name = text
                    }
                    KButton {
                        objectName: "addHolidayButton"
                        text: "Hinzufügen"
                        Accessible.name: text
                        // Name first, then the date, although the date field stands first.
                        onClicked: {
                            page.editedList = "holidays"
                            App.add_holiday(App.new_holiday_name, App.new_holiday_date)
                        }
                    }
                }
                SettingsRow {
                    objectName: "statutoryHolidaysRow"
                    Text {
                        text: "Gesetzliche Feiertage für Jahr"
                        color: "#c8ccd2"
                        verticalAlignment: Text.AlignVCenter
                        Layout.fillHeight: true
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                    KSpinBox {
                        id: holidayYear
                        objectName: "holidayYearField"
                        from: 1970; to: 2200
                        Layout.minimumWidth: 128
                        value: App.settings_holiday_year
                        onValueModified: App.settings_holiday_year = value
                    }
                    KButton {
                        objectName: "statutoryHolidaysButton"
                        text: "Erzeugen"
                        Accessible.name: text
                        onClicked: {
                            page.editedList = "holidays"
                            App.add_statutory_holidays(holidayYear.value)
                        }
                    }
                }
                Loader {
                    objectName: "holidaysStatusCell"
                    active: page.editedList === "holidays" && App.settings_status_text !== ""
                    visible: active
                    Layout.fillWidth: true
                    sourceComponent: Component {
                        SettingsStatusLine { text: App.settings_status_text }
                    }
                }

                // Nextcloud.
                SectionSpacer {}
                SectionTitle { objectName: "nextcloudTitle"; text: "Nextcloud-Verbindung" }
                Text {
                    objectName: "accountLine"
                    text: App.account_status_text
                    color: "#c8ccd2"
                    wrapMode: Text.WordWrap
                    Layout.fillWidth: true
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                SettingsRow {
                    objectName: "serverUrlRow"
                    spacing: 12
                    FieldLabel { text: "Server-URL" }
                    KTextField {
                        id: serverUrl
                        objectName: "serverUrlField"
                        placeholderText: "z. B. https://cloud.example.org"
                        Layout.minimumWidth: 160
                        Layout.preferredWidth: 320
                        text: App.settings_nextcloud_url
                    }
                }
                SettingsRow {
                    objectName: "nextcloudActionsRow"
                    KButton {
                        objectName: "connectNextcloudButton"
                        text: "Verbinden (Login Flow v2)"
                        Accessible.name: text
                        onClicked: App.connect_nextcloud(serverUrl.text)
                    }
                    KButton {
                        objectName: "backupButton"
                        text: "In Nextcloud sichern"
                        Accessible.name: text
                        onClicked: App.backup_settings()
                    }
                    KButton {
                        objectName: "restoreButton"
                        text: "Aus Nextcloud wiederherstellen"
                        Accessible.name: text
                        onClicked: App.restore_settings()
                    }
                }
                // The Login Flow dialog's place (its component is LoginFlowDialog.qml).
                Loader {
                    objectName: "loginFlowDialogCell"
                    active: App.login_flow_url !== ""
                    visible: active
                    Layout.fillWidth: true
                    source: "LoginFlowDialog.qml"
                }

                // Home Assistant.
                SectionSpacer {}
                SectionTitle { objectName: "homeAssistantTitle"; text: "Home-Assistant-Browser (🌐-Tab)" }
                SettingsRow {
                    objectName: "haUrlRow"
                    spacing: 12
                    FieldLabel { text: "Start-URL" }
                    KTextField {
                        objectName: "haUrlField"
                        placeholderText: "z. B. http://homeassistant.local:8123"
                        Layout.minimumWidth: 160
                        Layout.preferredWidth: 320
                        text: App.settings_ha_url
                        onTextEdited: App.settings_ha_url = text
                    }
                }
                SettingsRow {
                    objectName: "haDashboardRow"
                    spacing: 12
                    FieldLabel { text: "Dashboard (url_path, leer = Standard)" }
                    KTextField {
                        objectName: "haDashboardField"
                        placeholderText: "z. B. dashboard-bg"
                        Layout.minimumWidth: 160
                        Layout.preferredWidth: 320
                        text: App.settings_ha_dashboard
                        onTextEdited: App.settings_ha_dashboard = text
                    }
                }
                SettingsRow {
                    objectName: "haDashboardsRow"
                    spacing: 12
                    FieldLabel { text: "" }
                    KButton {
                        objectName: "loadDashboardsButton"
                        text: "Dashboards von HA laden"
                        Accessible.name: text
                        onClicked: App.load_ha_dashboards()
                    }
                    Text {
                        objectName: "haStatusText"
                        text: App.ha_dashboards_status_text
                        color: "#c8ccd2"
                        verticalAlignment: Text.AlignVCenter
                        Layout.fillHeight: true
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                }
                // The found list's place (its component is FoundDashboardsList.qml).
                Loader {
                    objectName: "foundDashboardsCell"
                    active: App.dashboard_rows.count > 0
                    visible: active
                    Layout.fillWidth: true
                    source: "FoundDashboardsList.qml"
                }
                SettingsRow {
                    objectName: "haUserRow"
                    spacing: 12
                    FieldLabel { text: "Benutzer (leer = kein Auto-Login)" }
                    KTextField {
                        objectName: "haUserField"
                        placeholderText: "z. B. kiosk"
                        Layout.minimumWidth: 160
                        Layout.preferredWidth: 320
                        text: App.settings_ha_username
                        onTextEdited: App.settings_ha_username = text
                    }
                }
                SettingsRow {
                    objectName: "haPasswordRow"
                    spacing: 12
                    FieldLabel { text: "Passwort" }
                    KTextField {
                        objectName: "haPasswordField"
                        placeholderText: "HA-Passwort"
                        echoMode: TextInput.Password
                        Accessible.passwordEdit: true
                        Layout.minimumWidth: 160
                        Layout.preferredWidth: 320
                        text: App.settings_ha_password
                        onTextEdited: App.settings_ha_password = text
                    }
                }
                SettingsRow {
                    objectName: "haButtonLabelRow"
                    spacing: 12
                    FieldLabel { text: "Button-Beschriftung" }
                    KTextField {
                        objectName: "haButtonLabelField"
                        placeholderText: "🌐 Browser"
                        Layout.minimumWidth: 160
                        Layout.preferredWidth: 320
                        text: App.settings_ha_button_label
                        onTextEdited: App.settings_ha_button_label = text
                    }
                }
                SettingsRow {
                    objectName: "haKioskRow"
                    spacing: 12
                    CheckBox {
                        objectName: "haKioskCheck"
                        text: "Kiosk-Modus (Kopfzeile/Seitenleiste aus, Navigation gesperrt)"
                        checked: App.settings_ha_kiosk
                        onToggled: App.settings_ha_kiosk = checked
                    }
                }

                // Status line and "Speichern".
                Loader {
                    objectName: "settingsStatusCell"
                    active: App.settings_status_text !== ""
                    visible: active
                    Layout.fillWidth: true
                    sourceComponent: Component {
                        SettingsStatusLine { text: App.settings_status_text }
                    }
                }
                SettingsRow {
                    objectName: "saveRow"
                    alignment: SettingsRow.Alignment.End
                    KButton {
                        id: saveButton
                        objectName: "saveButton"
                        text: "Speichern"
                        highlighted: true
                        Accessible.name: text
                        onClicked: {
                            page.editedList = ""
                            App.save_settings(serverUrl.text, cachePath.text)
                            page.saveClicked()
                        }
                    }
                }
            }
        }
    }
}
