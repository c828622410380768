import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The one top-level window: six pages, each built while its condition holds and destroyed when
// it stops holding, as cells of one column in a fixed order. Two pages at once share the height.
// Only the main page is part of the first frame: the others are loaded by name when they are
// first shown, so the start does not load their types (and those of their controls).
// It opens at 1024 × 600 and asks for no less; a size the user or the window manager gives it
// stays (no binding to the pages' sizes, which change with every page), and every page fills it.
ApplicationWindow {
    id: root
    objectName: "appWindow"
    title: "Korvendal"
    width: 1024
    height: 600
    minimumWidth: 1024
    minimumHeight: 600
    color: "#15181d"

    // The event list's scroll position (from its first row), kept while the main page is away.
    property real eventListScrollY: 0

    // Dark scheme whatever the desktop says; the colours the pages do not set come from here.
    palette.window: "#15181d"
    palette.windowText: "#e6e6e6"
    palette.base: "#1f2329"
    palette.alternateBase: "#252a31"
    palette.text: "#e6e6e6"
    palette.button: "#2a2f37"
    palette.buttonText: "#e6e6e6"
    palette.brightText: "#ffffff"
    palette.light: "#3a4049"
    palette.midlight: "#323840"
    palette.mid: "#262b32"
    palette.dark: "#111419"
    palette.shadow: "#000000"
    palette.highlight: "#3d6fd6"
    palette.highlightedText: "#ffffff"
    palette.link: "#7fa6ff"
    palette.placeholderText: "#8a919b"
    palette.toolTipBase: "#2c2c2c"
    palette.toolTipText: "#ffffff"
    palette.disabled.windowText: "#7d838c"
    palette.disabled.text: "#7d838c"
    palette.disabled.buttonText: "#7d838c"
    palette.disabled.button: "#22262d"

    ColumnLayout {
        id: content
        objectName: "window_content_layout"
        anchors.fill: parent
        spacing: 0

        Loader {
            objectName: "mainPageCell"
            active: !App.event_selection_open && !App.settings_mode && !App.browser_open
            visible: active
            Layout.fillWidth: true
            Layout.fillHeight: true
            sourceComponent: Component { MainPage {} }

            // The first main page of the window ticks "Für Autoradio optimieren" as the stored
            // preset says; every later one shows the user's choice, kept in autoradio_enabled.
            property bool autoradioPresetTaken: false
            onLoaded: {
                if (autoradioPresetTaken)
                    return
                autoradioPresetTaken = true
                App.autoradio_enabled = App.settings_autoradio_default
            }
        }
        Loader {
            objectName: "eventSelectionPageCell"
            active: App.event_selection_open
            visible: active
            Layout.fillWidth: true
            Layout.fillHeight: true
            source: "EventSelectionPage.qml"
        }
        Loader {
            objectName: "settingsLoginPageCell"
            active: App.settings_mode && !App.settings_unlocked
            visible: active
            Layout.fillWidth: true
            Layout.fillHeight: true
            source: "SettingsLoginPage.qml"
        }
        Loader {
            id: settingsPageCell
            objectName: "settingsPageCell"
            active: App.settings_mode && App.settings_unlocked && !App.folder_picker_open
            visible: active
            Layout.fillWidth: true
            Layout.fillHeight: true
            source: "SettingsPage.qml"
            Connections {
                target: settingsPageCell.item
                function onFolderPickerOpening(scrollY) { settingsPageCell.keptScrollY = scrollY }
            }

            // The page is rebuilt after the folder picker: it comes back where it was left. Any
            // other build (a new opening of the settings) starts at the top.
            property real keptScrollY: -1
            onLoaded: {
                if (keptScrollY >= 0)
                    item.scrollTo(keptScrollY)
                keptScrollY = -1
            }
            Connections {
                target: App
                function onSettings_modeChanged() {
                    if (!App.settings_mode)
                        settingsPageCell.keptScrollY = -1
                }
            }
        }
        Loader {
            objectName: "folderPickerPageCell"
            active: App.folder_picker_open
            visible: active
            Layout.fillWidth: true
            Layout.fillHeight: true
            source: "FolderPickerPage.qml"
        }
        Loader {
            objectName: "browserPageCell"
            active: App.browser_open
            visible: active
            Layout.fillWidth: true
            Layout.fillHeight: true
            source: "BrowserPage.qml"
        }
    }
}
